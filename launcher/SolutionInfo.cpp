/*
 * Reads module versions from a solution-information XML document and writes changed ones back into
 * it. Reading turns each child of the SolutionS element into a ModuleVersion; writing loads an
 * existing document, updates or adds one element for each module by its id, and saves the result.
 * Merging a packet combines the two: it reads the packet's list and the installed list, joins them
 * in memory and writes the outcome over the installed file. The id is the key throughout, and a
 * module without one makes the read fail.
 */
#include "SolutionInfo.h"

#include <QDir>
#include <algorithm>
#include <QFileInfo>

#include "UpgradeLog.h"

using DAVUD::ZrDomNodeResolve;

namespace {

// The child is not tested here, so a caller cannot tell a missing element from one without text.
// The number fields cope with this by falling back to 0 when the text does not parse.
QString childText(const ZrDomNodeResolve& element, const char* name) {
    return element.FindChildByNodeName(QString::fromLatin1(name)).GetNodeValue();
}

// Logs the missing element itself; callers only test the returned node's name and give up.
ZrDomNodeResolve solutionsOf(const ZrDomNodeResolve& root) {
    const ZrDomNodeResolve solutions = root.FindChildByNodeName(QStringLiteral("SolutionS"));
    if (solutions.GetNodeName().isEmpty()) upgradeWarning(QStringLiteral("get node SolutionS from file failed"));
    return solutions;
}

}  // namespace

// Only the id is required. Text fields are taken as they are, and a number that does not parse
// becomes 0 instead of failing the module.
bool CUpgrade::readSolutionNode(const ZrDomNodeResolve& element, ModuleVersion* module) {
    module->id = element.GetAttribute(QStringLiteral("id"), QString());
    if (module->id.isEmpty()) return false;
    bool ok = false;
    module->version = childText(element, "Version");
    // The same ok flag serves all three conversions, so each result has to be used before the next
    // conversion overwrites it.
    const qint64 released = childText(element, "ReleaseDate").toLongLong(&ok, 10);
    module->releaseDate = ok ? released : 0;
    const uint state = childText(element, "State").toUInt(&ok, 10);
    // Keeps state within 0 to 3. "2" gives 2; "7" parses but is out of range and gives 0; "-1" and
    // empty text do not parse as unsigned and give 0 too.
    module->state = ok && state <= 3 ? static_cast<int>(state) : 0;
    module->url = element.GetAttribute(QStringLiteral("name"), QString());
    module->desc = childText(element, "Desc");
    const qint64 size = childText(element, "Size").toLongLong(&ok, 10);
    module->size = ok ? static_cast<double>(size) : 0;
    return true;
}

bool getModuleVersionFromSolutionInfoFile(const QString& file, QVector<ModuleVersion>& out) {
    ZrDomNodeResolve root;
    if (!root.LoadXML(file)) {
        upgradeWarning(QStringLiteral("load file ") + file + QStringLiteral(" failed!"));
        return false;
    }
    return readModuleVersions(root, out);
}

bool readModuleVersions(const ZrDomNodeResolve& root, QVector<ModuleVersion>& out) {
    const ZrDomNodeResolve solutions = solutionsOf(root);
    if (solutions.GetNodeName().isEmpty()) return false;
    // Cleared only once the SolutionS element is found, so a document without it leaves the
    // caller's list untouched.
    out.clear();
    const int count = solutions.GetChildNodeCount();
    for (int i = 0; i < count; ++i) {
        const ZrDomNodeResolve element = solutions.GetChild(i);
        if (element.GetNodeName().isEmpty()) {
            upgradeWarning(QStringLiteral("get node Resolution from file failed"));
            return false;
        }
        ModuleVersion module;
        if (!CUpgrade::readSolutionNode(element, &module)) {
            upgradeWarning(QStringLiteral("get Modul eVersion from file failed"));
            return false;
        }
        out.append(module);
    }
    return true;
}

// Finds the module's element by id or creates it, then writes the id and three child texts. Other
// attributes and children of an existing element, such as Desc and Size, are left alone.
bool CUpgrade::updateModuleVersionToSolution(ZrDomNodeResolve solutions, const ModuleVersion& module) {
    // The positions in this list, in fields and in values below belong together; a change to the
    // order or number must be made in all three.
    static const char* const kChildren[] = {"Version", "ReleaseDate", "State"};
    ZrDomNodeResolve element;
    const int count = solutions.GetChildNodeCount();
    // The loop ends as soon as element is set, so if an id occurs twice, the first element is the
    // one updated.
    for (int i = 0; i < count && element.GetNodeName().isEmpty(); ++i) {
        const ZrDomNodeResolve child = solutions.GetChild(i);
        if (child.GetNodeName().isEmpty()) {
            upgradeWarning(QStringLiteral("get Node Solution faield"));
            return false;
        }
        if (child.GetAttribute(QStringLiteral("id"), QString()) == module.id) element = child;
    }
    ZrDomNodeResolve fields[3];
    // An existing element must already hold all three children. One that lacks any of them fails
    // the update and is not completed.
    if (!element.GetNodeName().isEmpty()) {
        for (int i = 0; i < 3; ++i) {
            fields[i] = element.FindChildByNodeName(QString::fromLatin1(kChildren[i]));
            if (fields[i].GetNodeName().isEmpty()) {
                upgradeWarning(QStringLiteral("get ChildNode ") + QString::fromLatin1(kChildren[i]) +
                               QStringLiteral(" faield"));
                return false;
            }
        }
    } else {
        element = solutions.CreateChildNode(QStringLiteral("Solution"));
        for (int i = 0; i < 3; ++i) {
            fields[i] = element.CreateChildNode(QString::fromLatin1(kChildren[i]));
            if (fields[i].GetNodeName().isEmpty()) {
                upgradeWarning(QStringLiteral("Create ChildNode ") + QString::fromLatin1(kChildren[i]) +
                               QStringLiteral(" faield"));
                return false;
            }
        }
    }
    if (!element.SetAttribute(QStringLiteral("id"), module.id)) {
        upgradeWarning(QStringLiteral("set attribute id faield"));
        return false;
    }
    const struct {
        QString text;
        const char* warning;
    } values[] = {{module.version, "set node version faield"},
                  {QString::number(module.releaseDate), "set node releasedate faield"},
                  {QString::number(module.state), "set node state faield"}};
    for (int i = 0; i < 3; ++i) {
        if (!fields[i].SetNodeValue(values[i].text)) {
            upgradeWarning(QString::fromLatin1(values[i].warning));
            return false;
        }
    }
    return true;
}

// Modules are applied to a tree loaded from source, so elements not named in modules are carried
// over and none is removed. The paths may be equal, as in the merge, because saving starts only
// after loading and all updates are done.
bool CUpgrade::writeSolutionInfoFile(const QString& source, const QString& destination,
                                     const QVector<ModuleVersion>& modules) {
    ZrDomNodeResolve root;
    if (!root.LoadXML(source)) {
        upgradeWarning(QStringLiteral("load ") + source + QStringLiteral(" failed"));
        return false;
    }
    const ZrDomNodeResolve solutions = solutionsOf(root);
    if (solutions.GetNodeName().isEmpty()) return false;
    for (const ModuleVersion& module : modules) {
        if (!updateModuleVersionToSolution(solutions, module)) {
            upgradeWarning(QStringLiteral("update ModuleVersion To Solution ") + module.id);
            return false;
        }
    }
    if (!root.SaveXML(destination)) {
        upgradeWarning(QStringLiteral("SaveXML file ") + destination + QStringLiteral(" failed"));
        return false;
    }
    return true;
}

UpgradeOpError CUpgrade::mergePacketSolutionInfo(const QString& packetDirectory, const QString& file) {
    // The packet's list is expected under the same file name as the installed one: for
    // "Conf/a.xml" it is "a.xml" directly in the packet directory.
    const QString packetCopy = packetDirectory + QDir::separator() + QFileInfo(file).fileName();
    QVector<ModuleVersion> packetModules, merged;
    if (!getModuleVersionFromSolutionInfoFile(packetCopy, packetModules)) {
        upgradeWarning(QStringLiteral("getModuleVersionFromSolutionInfoFile from ") + packetCopy +
                       QStringLiteral(" failed!"));
        return UpgradeSolutionFileUnreadable;
    }
    if (!getModuleVersionFromSolutionInfoFile(file, merged)) {
        upgradeWarning(QStringLiteral("getModuleVersionFromSolutionInfoFile from ") + file + QStringLiteral(" failed!"));
        return UpgradeSolutionFileUnreadable;
    }
    // Only installed modules are updated in place; the packet's others are appended.
    const int installedCount = merged.size();
    for (const ModuleVersion& offered : packetModules) {
        // Has to be worked out anew each round, because append may move the vector's storage and
        // invalidate iterators. With A and B installed and B and C offered, B is updated in place,
        // C lands at index 2, and the search range stays A and B.
        auto end = merged.begin() + installedCount;
        auto installed = std::find_if(merged.begin(), end, [&](const ModuleVersion& m) { return m.id == offered.id; });
        if (installed == end) {
            merged.append(offered);
            continue;
        }
        installed->version = offered.version;
        installed->releaseDate = offered.releaseDate;
        // Only state 0 is raised to 1; states 1 to 3 are kept as they were.
        if (installed->state == 0) installed->state = 1;
    }
    if (!writeSolutionInfoFile(file, file, merged)) {
        upgradeWarning(QStringLiteral("upgrade info to solution info file ") + file + QStringLiteral(" failed!"));
        return UpgradeSolutionWriteFailed;
    }
    return UpgradeSuccess;
}

bool CUpgrade::writePacketSolutionInfo(const QString& source, const QString& directory,
                                       const QVector<ModuleVersion>& modules) {
    // The path ends with a slash, which lets the file name be appended directly below.
    const QString packetDirectory = directory + QDir::separator() + QStringLiteral("Tmp/Packet/");
    QDir packet(packetDirectory);
    // Clears out whatever an earlier packet left, so that old files cannot mix with the new one.
    // The source file must therefore lie outside this directory, since it is read only afterwards.
    if (packet.exists() && !packet.removeRecursively()) {
        upgradeWarning(QStringLiteral("removeRecursively ") + packetDirectory + QStringLiteral("failed"));
        return false;
    }
    if (!QDir().mkpath(packetDirectory)) {
        upgradeWarning(QStringLiteral("mkpath ") + packetDirectory + QStringLiteral("failed"));
        return false;
    }
    return writeSolutionInfoFile(source, packetDirectory + QFileInfo(source).fileName(), modules);
}
