/*
 * Loads and saves the list of upgrade servers as an XML document in which the sensitive attributes
 * are encrypted and stored as hex. Reading goes from the loaded root through the Upgrade
 * attributes, the current server's name and the server entries into a record; writing builds a new
 * tree from such a record. Both directions share one validity check, which is the last step of a
 * read and the first of a write. A node with an empty name stands for one that was not found or
 * could not be made, so lookups and creations are followed by that test.
 */
#include "ServerCluster.h"

#include "Upgrade.h"
#include "UpgradeLog.h"
#include "kestrun/Aes.h"

using DAVUD::ZrDomNodeResolve;

namespace {

// The child of that name, appended when missing; empty when both fail.
ZrDomNodeResolve findOrCreateChild(ZrDomNodeResolve& parent, const QString& name) {
    // Callers set attributes or text on the returned object and later save through the root, so it
    // has to stand for the node inside the tree.
    ZrDomNodeResolve child = parent.FindChildByNodeName(name);
    if (child.GetNodeName().isEmpty()) child = parent.CreateChildNode(name);
    if (child.GetNodeName().isEmpty()) upgradeWarning(QStringLiteral("create node failed!"));
    return child;
}

// A new child; warns "create node failed!" and "add node <name> failed!".
ZrDomNodeResolve addChild(ZrDomNodeResolve& parent, const QString& name) {
    // Appends without searching, so a second call with the same name gives a second sibling. The
    // Server entries need this: a search by name would not give each of them its own element.
    ZrDomNodeResolve child = parent.CreateChildNode(name);
    if (child.GetNodeName().isEmpty()) {
        upgradeWarning(QStringLiteral("create node failed!"));
        upgradeWarning(QStringLiteral("add node ") + name + QStringLiteral(" failed!"));
    }
    return child;
}

}  // namespace

bool getNodeAttributeDecrypt(const ZrDomNodeResolve& element, const QString& name, QString& out) {
    if (element.GetNodeName().isEmpty()) {
        upgradeWarning(QStringLiteral("nameNode not exist!"));
        return false;
    }
    // A missing attribute reads as the empty default and so fails below just like one that is
    // present but empty.
    const QString value = element.GetAttribute(name, QString());
    if (value.isEmpty()) {
        upgradeWarning(QStringLiteral("get node attribute name failed!"));
        return false;
    }
    // fromHex skips what is not a hex digit.
    QByteArray plain;
    Kestrun::AES_Decrypt(QByteArray::fromHex(value.toUtf8()), plain);
    if (plain.isEmpty()) {
        // Damaged text or a missing key: never hand on garbage as an address or key.
        upgradeWarning(QStringLiteral("decrypt node attribute ") + name + QStringLiteral(" failed!"));
        return false;
    }
    // The only place that writes out: on every failure above, the caller's string keeps its old
    // value.
    out = QString::fromUtf8(plain);
    return true;
}

bool setAttributeEncrypted(ZrDomNodeResolve& element, const QString& attribute, const QString& value) {
    if (element.GetNodeName().isEmpty()) {
        upgradeWarning(QStringLiteral("nameNode not exist!"));
        return false;
    }
    QString text;
    // An empty value skips the encryption and is written as an empty attribute, which
    // getNodeAttributeDecrypt later reports as a failure rather than as an empty string.
    if (!value.isEmpty()) {
        QByteArray sealed;
        const Kestrun::ERR_CODE code = Kestrun::AES_Encrypt(value.toUtf8(), sealed);
        if (code != Kestrun::ERR_OK) {
            upgradeWarning(QStringLiteral("AES_Encrypt attribute value failed! code is ") + QString::number(code));
            return false;
        }
        // Hex keeps arbitrary cipher bytes legal in an XML attribute, two characters for each
        // byte: the bytes 0x0A 0xFF become "0aff".
        text = QString::fromLatin1(sealed.toHex());
    }
    if (!element.SetAttribute(attribute, text)) {
        upgradeWarning(QStringLiteral("set node attribute name failed!"));
        return false;
    }
    return true;
}

bool setNodeAttributeEncrypt(ZrDomNodeResolve& parent, const QString& childName, const QString& attribute,
                             const QString& value) {
    ZrDomNodeResolve child = findOrCreateChild(parent, childName);
    // findOrCreateChild has already logged the reason, so nothing more is written here.
    if (child.GetNodeName().isEmpty()) return false;
    if (!setAttributeEncrypted(child, attribute, value)) {
        upgradeWarning(QStringLiteral("setNodeAttributeEncrypt node ") + childName + QStringLiteral(" attribute ") +
                       attribute + QStringLiteral(" failed!"));
        return false;
    }
    return true;
}

bool setChildNodeValue(ZrDomNodeResolve& parent, const QString& childName, const QString& value) {
    ZrDomNodeResolve child = findOrCreateChild(parent, childName);
    if (child.GetNodeName().isEmpty()) return false;
    if (!child.SetNodeValue(value)) {
        upgradeWarning(QStringLiteral("set node ") + childName + QStringLiteral(" value failed!"));
        return false;
    }
    return true;
}

bool readServerClusterInfo(const QString& file, ServerClusterInfo* record) {
    ZrDomNodeResolve root;
    if (!root.LoadXML(file)) {
        upgradeWarning(QStringLiteral("load file ") + file + QStringLiteral(" failed!"));
        return false;
    }
    return readServerClusterRoot(root, file, record);
}

// Stops at the first missing or unreadable item and rolls nothing back. Since servers are
// appended, a second try with the same record would add them again; start a retry with a fresh
// record.
bool readServerClusterRoot(const ZrDomNodeResolve& root, const QString& file, ServerClusterInfo* record) {
    const ZrDomNodeResolve upgrade = root.FindChildByNodeName(QStringLiteral("Upgrade"));
    if (upgrade.GetNodeName().isEmpty()) {
        upgradeWarning(QStringLiteral("get node Upgrade from file from ") + file + QStringLiteral(" failed"));
        return false;
    }
    // Pairs each attribute name with the field it fills. They are handled in this order, so when
    // "key" fails, prefix has already been overwritten and path has not.
    const struct {
        const char* name;
        QString* target;
    } attributes[] = {{"prefix", &record->prefix}, {"key", &record->key}, {"path", &record->path}};
    for (const auto& attribute : attributes) {
        const QString name = QString::fromLatin1(attribute.name);
        if (!getNodeAttributeDecrypt(upgrade, name, *attribute.target)) {
            upgradeWarning(QStringLiteral("get Node Upgrade Attribute ") + name + QStringLiteral(" from ") + file +
                           QStringLiteral(" failed"));
            return false;
        }
    }

    const ZrDomNodeResolve current = root.FindChildByNodeName(QStringLiteral("CurrServer"));
    if (current.GetNodeName().isEmpty()) {
        upgradeWarning(QStringLiteral("get node Upgrade from ") + file + QStringLiteral(" failed"));
        return false;
    }
    const QString currentName = current.GetNodeValue();
    // Drops an index left from an earlier read. If no server below bears the current name it stays
    // -1, and the validity check at the end rejects the record.
    record->currIndex = -1;

    const ZrDomNodeResolve servers = root.FindChildByNodeName(QStringLiteral("Servers"));
    if (servers.GetNodeName().isEmpty()) {
        upgradeWarning(QStringLiteral("get node Servers from ") + file + QStringLiteral(" failed"));
        return false;
    }
    const int count = servers.GetChildNodeCount();
    for (int i = 0; i < count; ++i) {
        const ZrDomNodeResolve server = servers.GetChild(i);
        if (server.GetNodeName().isEmpty()) {
            upgradeWarning(QStringLiteral("get node Server from ") + file + QStringLiteral(" failed"));
            return false;
        }
        ServerInfo info;
        info.name = server.GetAttribute(QStringLiteral("name"), QString());
        if (info.name.isEmpty()) {
            upgradeWarning(QStringLiteral("set Server node attribute name from ") + file + QStringLiteral(" failed"));
            return false;
        }
        if (!getNodeAttributeDecrypt(server, QStringLiteral("svrurl"), info.svrurl)) {
            upgradeWarning(QStringLiteral("set Server node attribute svrurl from ") + file +
                           QStringLiteral(" failed"));
            return false;
        }
        // The index in the record, which may already hold servers; a later equal name wins.
        if (info.name == currentName) record->currIndex = record->servers.size();
        // Appended after the comparison, so size() there was this server's own position. With 2
        // servers already held and a file listing a and b with b current, a goes to 2, b to 3, and
        // currIndex becomes 3.
        record->servers.append(info);
    }

    // Can only run once the whole list is read, because the current server may be the last entry.
    if (!CUpgrade::isServerInfoValid(*record)) {
        upgradeWarning(QStringLiteral("Curr Server Info Invalid in ") + file);
        return false;
    }
    return true;
}

bool writeServerClusterInfo(const ServerClusterInfo& record, const QString& file) {
    // Must come first: it guarantees that currIndex is in range for the servers[currIndex] access
    // below.
    if (!CUpgrade::isServerInfoValid(record)) {
        upgradeWarning(QStringLiteral("current serverClusterInfo invaild!"));
        return false;
    }
    ZrDomNodeResolve root;
    if (!root.CreateRootNode(QStringLiteral("UpgradeServer"))) {
        upgradeWarning(QStringLiteral("create root node UpgradeServer failed!"));
        return false;
    }
    const struct {
        const char* name;
        const QString* value;
    } attributes[] = {{"key", &record.key}, {"prefix", &record.prefix}, {"path", &record.path}};
    for (const auto& attribute : attributes) {
        const QString name = QString::fromLatin1(attribute.name);
        // The first round creates the Upgrade element and the next two find it again, so key,
        // prefix and path end up on one element.
        if (!setNodeAttributeEncrypt(root, QStringLiteral("Upgrade"), name, *attribute.value)) {
            upgradeWarning(QStringLiteral("set Node Upgrade Attribute ") + name + QStringLiteral(" failed!"));
            return false;
        }
    }
    // The file stores the current server by name, not by index; reading turns the name back into
    // an index. Names therefore have to be unique for the same server to be selected again.
    if (!setChildNodeValue(root, QStringLiteral("CurrServer"), record.servers[record.currIndex].name)) {
        upgradeWarning(QStringLiteral("set node CurrServer value failed!"));
        return false;
    }
    ZrDomNodeResolve servers = addChild(root, QStringLiteral("Servers"));
    if (servers.GetNodeName().isEmpty()) return false;
    for (const ServerInfo& info : record.servers) {
        ZrDomNodeResolve server = addChild(servers, QStringLiteral("Server"));
        if (server.GetNodeName().isEmpty()) return false;
        // The name stays plain text because reading compares it directly with the CurrServer text;
        // only the address is encrypted.
        if (!server.SetAttribute(QStringLiteral("name"), info.name)) {
            upgradeWarning(QStringLiteral("set Server node attribute name failed!"));
            return false;
        }
        if (!setAttributeEncrypted(server, QStringLiteral("svrurl"), info.svrurl)) {
            upgradeWarning(QStringLiteral("set Server node attribute svrurl failed!"));
            return false;
        }
    }
    // The tree is built in memory and saved last, so a failure in any step before this leaves an
    // existing file as it was.
    if (!root.SaveXML(file)) {
        upgradeWarning(QStringLiteral("save Server Cluster Info to file ") + file + QStringLiteral(" failed!"));
        return false;
    }
    return true;
}

// Checks the shared query fields and the current server only; the other servers in the list are
// not looked at. An empty list fails whatever the index is, since 0 >= 0 already holds.
bool CUpgrade::isServerInfoValid(const ServerClusterInfo& record) {
    if (record.currIndex < 0 || record.currIndex >= record.servers.size()) {
        upgradeWarning(QStringLiteral("invalid ServerInfo"));
        return false;
    }
    // Reached only with an index in range; moving this above the range test would read outside the
    // vector for -1.
    const ServerInfo& current = record.servers[record.currIndex];
    if (current.name.isEmpty() || current.svrurl.isEmpty() || record.path.isEmpty() || record.key.isEmpty() ||
        record.prefix.isEmpty()) {
        upgradeWarning(QStringLiteral("invalid ServerInfo something is empty"));
        return false;
    }
    return true;
}
