#pragma once
#include <QString>

// The user configuration directory, without a trailing separator. It lies
// under the user's generic configuration location (XDG_CONFIG_HOME when set,
// else ~/.config), in the sub-directory "HalvexDesk".
QString QGetUserConfDirPath();

// The solutions directory, relative to the application directory and ending
// in a separator: "Solutions/".
QString QGetSolutionsDirPath();
