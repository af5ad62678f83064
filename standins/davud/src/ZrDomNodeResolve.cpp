/*
 * Wraps one element of an XML tree together with its document, so that callers move through the
 * tree by getting further wrappers. Loading or creating a document puts the object on the root
 * element; child lookups and CreateChildNode return objects on the same shared tree, so a change
 * made through one is seen by the others. An object without an element stands for "nothing here":
 * lookups on it give empty results and changes to it are refused.
 */
#include "davud/ZrDomNodeResolve.h"

#include <QFile>
#include <QSaveFile>

namespace DAVUD {

ZrDomNodeResolve::ZrDomNodeResolve(const QDomDocument& document, const QDomElement& element)
    : document_(document), element_(element) {}

bool ZrDomNodeResolve::LoadXML(const QString& file) {
    *this = ZrDomNodeResolve();
    // The object was reset first, so after a failed load it holds no element rather than the
    // previous document.
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly) || in.size() > kMaxFileBytes) return false;
    // read one byte more than allowed: files that grow while read are refused too
    const QByteArray data = in.read(kMaxFileBytes + 1);
    if (data.size() > kMaxFileBytes) return false;
    return LoadXMLData(data);
}

bool ZrDomNodeResolve::LoadXMLData(const QByteArray& data) {
    *this = ZrDomNodeResolve();
    if (data.size() > kMaxFileBytes) return false;
    QDomDocument document;
    if (!document.setContent(data)) return false;
    const QDomElement root = document.documentElement();
    if (root.isNull()) return false;
    *this = ZrDomNodeResolve(document, root);
    return true;
}

bool ZrDomNodeResolve::CreateRootNode(const QString& name) {
    QDomDocument document;
    // Appended before the root, because the declaration must come first in the saved text.
    document.appendChild(document.createProcessingInstruction(QStringLiteral("xml"),
                                                              QStringLiteral("version=\"1.0\" encoding=\"UTF-8\"")));
    QDomElement root = document.createElement(name);
    // Unlike the load methods, a failure here leaves the object on its previous document.
    if (root.isNull() || document.appendChild(root).isNull()) return false;
    *this = ZrDomNodeResolve(document, root);
    return true;
}

bool ZrDomNodeResolve::SaveXML(const QString& file) const {
    if (element_.isNull()) return false;
    QSaveFile out(file);
    // Unbuffered: a write that fails (a full disk) must fail here; a buffered
    // one would fail only in commit's flush, which commits the file anyway.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return false;
    // The whole document is written, indented by 2, even when this object sits on a child element.
    const QByteArray text = document_.toByteArray(2);
    if (out.write(text) != text.size() || out.error() != QFileDevice::NoError) {
        out.cancelWriting();
        return false;
    }
    return out.commit();
}

ZrDomNodeResolve ZrDomNodeResolve::FindChildByNodeName(const QString& name) const {
    if (element_.isNull()) return {};
    const QDomElement child = element_.firstChildElement(name);
    return child.isNull() ? ZrDomNodeResolve() : ZrDomNodeResolve(document_, child);
}

// Counts child elements only: with a text, a comment and two elements inside, the result is 2.
// GetChild's index follows the same counting.
int ZrDomNodeResolve::GetChildNodeCount() const {
    int count = 0;
    for (QDomElement c = element_.firstChildElement(); !c.isNull(); c = c.nextSiblingElement()) ++count;
    return count;
}

ZrDomNodeResolve ZrDomNodeResolve::GetChild(int index) const {
    if (index < 0) return {};
    int at = 0;
    for (QDomElement c = element_.firstChildElement(); !c.isNull(); c = c.nextSiblingElement(), ++at) {
        if (at == index) return ZrDomNodeResolve(document_, c);
    }
    return {};
}

QString ZrDomNodeResolve::GetNodeName() const { return element_.isNull() ? QString() : element_.tagName(); }

// Joins the text of nested elements too, not just the element's own.
QString ZrDomNodeResolve::GetNodeValue() const { return element_.text(); }

QString ZrDomNodeResolve::GetAttribute(const QString& name, const QString& defaultValue) const {
    // An attribute that is present but empty yields the empty string, not the default.
    return element_.hasAttribute(name) ? element_.attribute(name) : defaultValue;
}

ZrDomNodeResolve ZrDomNodeResolve::CreateChildNode(const QString& name) {
    if (element_.isNull()) return {};
    QDomElement child = document_.createElement(name);
    if (child.isNull() || element_.appendChild(child).isNull()) return {};
    return ZrDomNodeResolve(document_, child);
}

// Replaces all content, child elements included; an empty text leaves the element without
// children.
bool ZrDomNodeResolve::SetNodeValue(const QString& text) {
    if (element_.isNull()) return false;
    while (!element_.firstChild().isNull()) element_.removeChild(element_.firstChild());
    if (!text.isEmpty()) element_.appendChild(document_.createTextNode(text));
    return true;
}

bool ZrDomNodeResolve::SetAttribute(const QString& name, const QString& value) {
    if (element_.isNull() || name.isEmpty()) return false;
    element_.setAttribute(name, value);
    return true;
}

}  // namespace DAVUD
