#pragma once
#include <QString>
#include <QVector>

#include "davud/ZrDomNodeResolve.h"

// One upgrade server.
struct ServerInfo {
    QString name;    // plain; selects the current server
    QString svrurl;  // the address that follows the scheme in a query URL
};

// The upgrade servers and what builds and signs each query, as held in
// "Conf/System/UpgradeServerCluster.xml".
struct ServerClusterInfo {
    int currIndex = -1;  // the current server, -1 when none
    QVector<ServerInfo> servers;
    QString prefix;
    QString path;
    QString key;
};

// Reads the cluster file into record. The servers are appended to those the
// record holds (currIndex counts them); the other fields are overwritten. A
// false result can leave the record partly filled.
bool readServerClusterInfo(const QString& file, ServerClusterInfo* record);
// The same over a document already loaded; `file` only names it in warnings.
bool readServerClusterRoot(const DAVUD::ZrDomNodeResolve& root, const QString& file, ServerClusterInfo* record);
// Writes the file from scratch; refuses a record that is not valid.
bool writeServerClusterInfo(const ServerClusterInfo& record, const QString& file);

// The attribute's hexadecimal text decrypted into out. Fails for a missing
// element, an empty attribute and text that does not decrypt to anything.
bool getNodeAttributeDecrypt(const DAVUD::ZrDomNodeResolve& element, const QString& name, QString& out);
// Finds or appends the child, then sets its attribute encrypted.
bool setNodeAttributeEncrypt(DAVUD::ZrDomNodeResolve& parent, const QString& childName, const QString& attribute,
                             const QString& value);
// Sets the attribute to the value encrypted, as lowercase hex (empty stays empty).
bool setAttributeEncrypted(DAVUD::ZrDomNodeResolve& element, const QString& attribute, const QString& value);
// Finds or appends the child, then sets its text.
bool setChildNodeValue(DAVUD::ZrDomNodeResolve& parent, const QString& childName, const QString& value);
