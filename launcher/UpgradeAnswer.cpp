#include "UpgradeAnswer.h"

#include <json/json.h>

#include <cmath>
#include <memory>

#include "UpgradeLog.h"

namespace {

// Deep nesting is refused instead of recursing without bound.
constexpr int kMaxJsonDepth = 64;

QString textMember(const Json::Value& object, const char* name) {
    const Json::Value& value = object[name];
    return value.isString() ? QString::fromStdString(value.asString()) : QString();
}

// An integer as is; a real within 64 bits truncated; anything else 0.
qint64 releaseDateOf(const Json::Value& value) {
    if (value.isInt64()) return value.asInt64();
    if (value.isUInt64()) return 0;  // beyond the signed range
    if (value.isDouble()) {
        const double real = value.asDouble();
        // 2^63 is the first value beyond the signed range; -2^63 is inside.
        if (std::isfinite(real) && real >= -9223372036854775808.0 && real < 9223372036854775808.0)
            return static_cast<qint64>(real);
    }
    return 0;
}

bool formatError() {
    upgradeWarning(QStringLiteral("json format error failed!"));
    return false;
}

// One element of value.upgrade; false when it is incomplete.
bool readModule(const Json::Value& element, ModuleVersion* module) {
    if (!element.isObject()) return false;
    module->id = textMember(element, "ID");
    if (module->id.isEmpty()) return false;
    module->url = textMember(element, "OutUrl");
    if (module->url.isEmpty()) module->url = textMember(element, "Url");
    if (module->url.isEmpty()) return false;
    module->iconUrl = textMember(element, "IconUrl");
    if (module->iconUrl.isEmpty()) return false;
    module->desc = textMember(element, "Desc");
    module->releaseDate = releaseDateOf(element["ReleaseDate"]);
    bool ok = false;
    const double size = textMember(element, "Size").toDouble(&ok);
    module->size = ok ? size : 0;
    module->version = textMember(element, "Version");
    module->state = 0;
    return true;
}

}  // namespace

bool parseUpgradeAnswer(const QByteArray& body, QVector<ModuleVersion>& out) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = kMaxJsonDepth;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    bool parsed = false;
    try {
        parsed = reader->parse(body.constData(), body.constData() + body.size(), &root, nullptr);
    } catch (const std::exception&) {
        parsed = false;  // the depth limit throws
    }
    if (!parsed) {
        upgradeWarning(QStringLiteral("parse json failed!"));
        return false;
    }
    // Only an object (or null, which has no members) can be looked into;
    // lookups go through the const view, which never adds members.
    const Json::Value& answer = root;
    if (!answer.isObject() && !answer.isNull()) return formatError();

    const Json::Value& retcode = answer["retcode"];
    if (retcode.isInt() && retcode.asInt() != 0) {
        upgradeWarning(QStringLiteral("get json error failed!"));
        return false;
    }

    const Json::Value& value = answer["value"];
    if (value.isNull()) return true;
    if (!value.isObject()) return formatError();
    const Json::Value& upgrade = value["upgrade"];
    if (upgrade.isNull()) return true;
    if (!upgrade.isArray()) return formatError();
    for (Json::ArrayIndex i = 0; i < upgrade.size(); ++i) {
        ModuleVersion module;
        if (!readModule(upgrade[i], &module)) return formatError();
        out.append(module);
    }
    return true;
}
