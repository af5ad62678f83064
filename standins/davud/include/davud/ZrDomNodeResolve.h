#pragma once
#include <QByteArray>
#include <QDomDocument>
#include <QDomElement>
#include <QString>

namespace DAVUD {

// One element of an XML document. Copies stand for the same element of the
// same document, so a change made through a copy reaches the document.
// Lookups see the direct element children only; text, comments and other
// non-element children are neither counted nor returned.
class ZrDomNodeResolve {
public:
    // The most a document file may hold; a larger file is not loaded.
    static constexpr qint64 kMaxFileBytes = 4 * 1024 * 1024;

    ZrDomNodeResolve() = default;

    // Reads the file (at most kMaxFileBytes); the object then stands for the
    // root element. False, and an empty object, when the file cannot be read
    // or holds no well-formed document.
    bool LoadXML(const QString& file);
    // The same over bytes already in memory.
    bool LoadXMLData(const QByteArray& data);
    // Starts a new document with a root element of that name.
    bool CreateRootNode(const QString& name);
    // Writes the whole document; the file is replaced only when everything
    // was written, so a failed save leaves the old file whole.
    bool SaveXML(const QString& file) const;

    ZrDomNodeResolve FindChildByNodeName(const QString& name) const;
    int GetChildNodeCount() const;
    ZrDomNodeResolve GetChild(int index) const;

    // Empty for an empty object.
    QString GetNodeName() const;
    QString GetNodeValue() const;
    QString GetAttribute(const QString& name, const QString& defaultValue) const;

    // A new child element after the existing children; empty on failure.
    ZrDomNodeResolve CreateChildNode(const QString& name);
    bool SetNodeValue(const QString& text);
    bool SetAttribute(const QString& name, const QString& value);

private:
    ZrDomNodeResolve(const QDomDocument& document, const QDomElement& element);

    QDomDocument document_;
    QDomElement element_;
};

}  // namespace DAVUD
