#pragma once
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "LaunchOptions.h"

class QPluginLoader;

// The plug-in's file name inside the solutions directory: a shared object
// with the base name of the Windows build's "Marsholt.dll".
extern const char* const kPluginFileName;

// The Qt message handler that was installed before messageHandler (may be null).
extern QtMessageHandler previousMessageHandler;

// Passes Qt's messages to the makers' logger (warning 5, critical and fatal 6,
// info 4; debug messages are not logged), dropping those of a few noisy Qt
// source files and those without file or function, then to the previous handler.
void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text);

// Puts the solutions directory in front of the search path variable "PATH".
bool setLibrarySearchPath();

// Reads the launcher's own command line into options.
bool parseCommandLine(LaunchOptions* options);
// The same over an argument list whose first entry is the program.
bool parseArguments(const QStringList& arguments, LaunchOptions* options);

// Loads the plug-in and runs it with the product name, followed by the crash
// word when there is one. -1 when the plug-in cannot be loaded or lacks the
// interface, else the plug-in's result.
int runPlugin(QPluginLoader* loader, QString crashWord);

// Moves the directory tree srcDir into strDstDir: files are copied over
// existing ones, then the source tree is removed. A walk that stops on a
// failure keeps the source tree and gives false.
bool copyDir(const QString& srcDir, const QString& strDstDir);

// Moves the prepared packet "Tmp/Packet/Upgrade" into "Upgrade" and starts
// the outside upgrader, unless the move failed part-way.
void handOverToUpgrader();

// The launcher's start-up, plug-in run and hand-over; returns the exit code.
int launcherMain(int argc, char** argv);
