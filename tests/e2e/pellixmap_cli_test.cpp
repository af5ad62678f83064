// pellixmap as its users meet it, in the namespace lab (root only, namespaces
// made and removed by the test): secrets only from where they were asked for
// (a script's next line stays where it was), arguments refused before any
// password or network, every failure said in words on standard error (a
// refused login, a device the server does not know, a missing key setting),
// what the first query knows said at once, what map can know ended before
// `mapped`, a device's refusal named by what it refused, the library's lines
// only with -v or in the --log file, a mapping never made never said to be
// disconnected, a signal ending map by that signal, and a clean mapping that
// is quiet: nothing on standard error, each channel state once, SIGHUP ending
// it with its `disconnected` line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BuiltPrograms.h"
#include "E2eLab.h"

namespace {

using e2e::E2eLab;

constexpr int kLocalPort = 18080;
// Bounds on lack of progress, not time goals: a mapping's failures take the
// library's own time-outs, on a loaded machine longer.
constexpr int kEventBudgetMs = 180000;

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The library's warning and error lines of a log, the last 80: what a
// failing run shows of why its tunnel ended.
std::string warningsOf(const std::string& log)
{
    std::deque<std::string> kept;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" warn ") == std::string::npos && line.find(" error ") == std::string::npos) continue;
        kept.push_back(line);
        if (kept.size() > 80) kept.pop_front();
    }
    std::string out;
    for (const std::string& line : kept) out += line + "\n";
    return out;
}

std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

template <class Cond>
bool waitFor(Cond cond, int budgetMs = kEventBudgetMs)
{
    for (int waited = 0; waited < budgetMs; waited += 50) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

// How one run is started: pellixmap's arguments after the program, and the
// environment it gets beside the lab's client environment (nothing else of
// the test's own: the password and key variables are removed first).
struct Invocation {
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool withLocalAddrIv = true;
    bool libraryLogFromEnvironment = true;  // ZRL_LOG_FILE set (else only what --log says)
};

class PellixmapCli : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string reason = E2eLab::skipReason(PELLIXMAP_PATH, "pellixmap is not built");
        if (!reason.empty()) GTEST_SKIP() << reason;
        lab_.reset(new E2eLab(e2e::builtPrograms(), labSetup()));
        ASSERT_TRUE(lab_->ok()) << lab_->error();
    }
    // The lab of the fixture: P2P over PTCP, a file of 256 KiB.
    virtual e2e::LabSetup labSetup() const
    {
        e2e::LabSetup setup = e2e::setupFor(e2e::Kind::p2p);
        setup.fileBytes = 256 * 1024;
        return setup;
    }

    std::vector<std::string> status() const
    {
        return {"--server", lab_->serverAddress(), "--user", E2eLab::kUser, "status"};
    }
    // The lab's map command without the program, for device `id`.
    std::vector<std::string> map(const std::string& id = E2eLab::kDeviceKey) const
    {
        std::vector<std::string> args = lab_->mapCommand(PELLIXMAP_PATH, kLocalPort);
        args.erase(args.begin());
        args[5] = id;
        return args;
    }
    std::vector<std::string> passwords() const
    {
        return {std::string("PELLIX_SERVER_PASSWORD=") + E2eLab::kServerPassword,
                std::string("PELLIX_DEVICE_PASSWORD=") + E2eLab::kDevPassword};
    }
    std::string path(const std::string& name) const { return lab_->workDir() + "/" + name; }

    // "ip netns exec CLIENT env -u ... ENTRIES pellixmap ARGS", quoted for sh.
    std::string commandLine(const Invocation& run, const std::string& libraryLog) const
    {
        std::string line = "ip netns exec " + lab_->clientNs() + " env";
        for (const char* name : {"PELLIX_SERVER_PASSWORD", "PELLIX_DEVICE_PASSWORD", "PELLIX_LOCALADDR_IV",
                                 "ZRL_LOG_FILE", "ZRL_CONSOLE"})
            line += std::string(" -u ") + name;
        for (const std::string& entry : lab_->clientEnvironment())
            if (run.withLocalAddrIv || entry.compare(0, 20, "PELLIX_LOCALADDR_IV=") != 0) line += " " + quoted(entry);
        for (const std::string& entry : run.env) line += " " + quoted(entry);
        if (run.libraryLogFromEnvironment) line += " " + quoted("ZRL_LOG_FILE=" + libraryLog);
        line += " " + quoted(PELLIXMAP_PATH);
        for (const std::string& arg : run.args) line += " " + quoted(arg);
        return line;
    }

    struct Ran {
        int exitCode = -1;
        std::string out, err;
        std::string leftOnInput;  // what the caller's standard input still held
        std::string libraryLog;   // what ZRL_LOG_FILE collected
    };
    // Runs to its end (timeout: `seconds`, then 124) with `input` on a pipe
    // as its standard input; what it left of the input is read after it.
    Ran runToEnd(const Invocation& run, const std::string& input, int seconds = 600)
    {
        static int runs = 0;
        const std::string tag = "cli-" + std::to_string(++runs);
        const std::string script = "printf %s " + quoted(input) + " | { timeout " + std::to_string(seconds) + " " +
                                   commandLine(run, path(tag + ".library.log")) + " > " + path(tag + ".out") +
                                   " 2> " + path(tag + ".err") + "; echo $? > " + path(tag + ".code") +
                                   "; cat > " + path(tag + ".left") + "; }";
        const int status = std::system(("sh -c " + quoted(script)).c_str());
        Ran ran;
        ran.libraryLog = readFile(path(tag + ".library.log"));
        ran.out = readFile(path(tag + ".out"));
        ran.err = readFile(path(tag + ".err"));
        ran.leftOnInput = readFile(path(tag + ".left"));
        std::istringstream(readFile(path(tag + ".code"))) >> ran.exitCode;
        EXPECT_TRUE(WIFEXITED(status)) << script;
        return ran;
    }

    void everyRefusalIsSaid(const std::string& tag);

    std::unique_ptr<E2eLab> lab_;
};

// pellixmap running in the background, its standard output and error in
// files; the process id is pellixmap's own (ip netns exec and env exec in
// place), so signals reach it and waitpid gives its exit code.
class Background {
public:
    Background(const std::string& commandLine, const std::string& out, const std::string& err)
        : m_out(out), m_err(err)
    {
        m_pid = ::fork();
        if (m_pid == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::execl("/bin/sh", "sh", "-c", ("exec " + commandLine).c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Background()
    {
        if (m_pid <= 0 || m_exitCode != kRunning) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    void signal(int number) const { ::kill(m_pid, number); }
    // The exit code once it ended (a signal N that ended it: 128+N, as the
    // shell shows it), else kRunning.
    int exitCode()
    {
        int status = 0;
        if (m_exitCode == kRunning && m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_exitCode;
    }
    std::string out() const { return readFile(m_out); }
    std::string err() const { return readFile(m_err); }
    static constexpr int kRunning = -2;

private:
    pid_t m_pid = -1;
    int m_exitCode = kRunning;
    std::string m_out, m_err;
};

TEST_F(PellixmapCli, SecretsComeOnlyFromWhereTheyWereAskedFor)
{
    const std::string server = std::string("PELLIX_SERVER_PASSWORD=") + E2eLab::kServerPassword;
    std::vector<std::string> statusWithFlag = status();
    statusWithFlag.insert(statusWithFlag.begin(), "--password-stdin");
    std::vector<std::string> mapWithFlags = map();
    mapWithFlags.insert(mapWithFlags.end(), {"--password-stdin", "--dev-password-stdin"});
    const struct {
        const char* what;
        Invocation run;
        const char* input;
        int exitCode;
        const char* out;       // the start of standard output
        const char* err;       // in standard error
        const char* leftOver;  // what the caller's input still holds
    } cases[] = {
        {"no server password variable, input a pipe", {status(), {}}, "admin\nnext line\n", 2, "",
         "PELLIX_SERVER_PASSWORD is not set and standard input is not a terminal", "admin\nnext line\n"},
        {"no device password variable, input a pipe", {map(), {server}}, "devpw\nnext line\n", 2, "",
         "PELLIX_DEVICE_PASSWORD is not set", "devpw\nnext line\n"},
        {"--password-stdin takes one line", {statusWithFlag, {}}, "admin\nnext line\n", 0, "server 0 online\n", "",
         "next line\n"},
        {"both flags take a line each", {mapWithFlags, {}}, "admin\nwrong\nnext line\n", 14, "",
         "device password authentication failed (14)", "next line\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Ran ran = runToEnd(c.run, c.input);
        EXPECT_EQ(c.exitCode, ran.exitCode) << ran.out << ran.err;
        EXPECT_EQ(0u, ran.out.find(c.out)) << ran.out;
        EXPECT_NE(std::string::npos, ran.err.find(c.err)) << ran.err;
        EXPECT_EQ(c.leftOver, ran.leftOnInput);
    }
}

TEST_F(PellixmapCli, ArgumentsAreRefusedBeforeAnyPasswordOrNetwork)
{
    std::vector<std::string> badServer = status(), unknownName = status(), badPort = map(), emptyDevice = map(),
                             emptyBind = map(), noAddress = map(), notLocal = map(), localhost = map();
    badServer[1] = "999.1.1.1:6000";
    unknownName[1] = "nosuch.invalid:6000";
    badPort[6] = "0";
    emptyDevice[5] = "";
    emptyBind.insert(emptyBind.end(), {"--bind", ""});
    noAddress.insert(noAddress.end(), {"--bind", "nonsense"});
    // An address of no interface here: bind() refuses it.
    notLocal.insert(notLocal.end(), {"--bind", "192.0.2.1"});
    // Taken as 127.0.0.1: refused only for the missing password.
    localhost.insert(localhost.end(), {"--bind", "localhost"});
    const struct {
        const char* what;
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {"a server address out of range", badServer, "--server 999.1.1.1 is not an IPv4 address"},
        {"a server name that does not resolve", unknownName, "--server nosuch.invalid does not resolve"},
        {"REMOTE_PORT 0", badPort, "REMOTE_PORT 0: must be 1..65535"},
        {"an empty device id", emptyDevice, "map: the device ID is empty"},
        {"an empty --bind", emptyBind, "--bind: needs an IPv4 address"},
        {"a --bind that is no address", noAddress, "pellixmap: --bind nonsense: must be an IPv4 address"},
        {"a --bind address that is not this machine's", notLocal,
         "pellixmap: --bind 192.0.2.1: cannot be bound: Cannot assign requested address\n"},
        {"--bind localhost", localhost, "PELLIX_SERVER_PASSWORD is not set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No password variable and a line on the input: a refusal comes first
        // and leaves the line. The time-out only tells an early end from the
        // 18 s a login to 999.1.1.1 took before it was checked.
        const Ran ran = runToEnd({c.args, {}}, "a line\n", 15);
        EXPECT_EQ(2, ran.exitCode) << ran.err;
        EXPECT_EQ("", ran.out);
        EXPECT_NE(std::string::npos, ran.err.find(c.err)) << ran.err;
        EXPECT_EQ("a line\n", ran.leftOnInput);
    }
}

TEST_F(PellixmapCli, WrongServerPasswordMakesStatusSayTheLoginMayBeRefused)
{
    const Ran ran = runToEnd({status(), {"PELLIX_SERVER_PASSWORD=wrong"}}, "");
    EXPECT_EQ(9, ran.exitCode) << ran.err;
    EXPECT_EQ("server 9 offline\n", ran.out);
    EXPECT_NE(std::string::npos,
              ran.err.find("pellixmap: server 9 offline (unreachable, or the login was refused: check --server, "
                           "--user and PELLIX_SERVER_PASSWORD)"))
        << ran.err;
}

// What the first query knows is said at once: the reason is on standard
// error before the first map's channel line (it is written before the map
// is made). Mapping goes on, and the same reason is not said again while it
// stays. Ctrl-C then ends the program by SIGINT (130 in the shell) though the
// mapping never came up, and never says "disconnected".
TEST_F(PellixmapCli, FirstQuerysReasonIsSaidAtOnceAndMappingGoesOn)
{
    std::vector<std::string> noServer = map();
    noServer[1] = lab_->serverAddress().substr(0, lab_->serverAddress().rfind(':')) + ":9";
    const struct {
        const char* what;
        const char* tag;  // the run's files
        std::vector<std::string> args;
        std::string reason;
    } rows[] = {
        {"a device the server does not know", "nosuch", map("pid@nosuch"),
         "pellixmap: the server says device pid@nosuch is offline or unknown (9); mapping it all the same\n"},
        {"no server at the address", "noserver", noServer,
         std::string("pellixmap: the server could not be asked about device ") + E2eLab::kDeviceKey +
             " (10); mapping it all the same\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string tag = row.tag;
        Background map(commandLine({row.args, passwords()}, path(tag + ".library.log")), path(tag + ".out"),
                       path(tag + ".err"));
        ASSERT_TRUE(waitFor([&] { return map.out().find("channel 11 connecting\n") != std::string::npos; }))
            << map.out() << map.err();
        EXPECT_EQ(row.reason, map.err()) << "said only once the first map failed";
        // Two failures: the program keeps mapping, the reason said once.
        ASSERT_TRUE(waitFor([&] { return count(map.out(), "unmapped 18080, mapping again in ") >= 2; }))
            << map.out() << map.err();
        EXPECT_EQ(Background::kRunning, map.exitCode());
        EXPECT_EQ(row.reason, map.err());
        map.signal(SIGINT);
        ASSERT_TRUE(waitFor([&] { return map.exitCode() != Background::kRunning; })) << map.out();
        EXPECT_EQ(128 + SIGINT, map.exitCode());
        // Never mapped, so never disconnected: "unmapped" was its last word.
        EXPECT_EQ(std::string::npos, map.out().find("mapped 18080 on")) << map.out();
        EXPECT_EQ(std::string::npos, map.out().find("disconnected 18080")) << map.out();
    }
}

// info on a device the server does not know says so, and does not blame the
// keys (the server answers an unknown device as an offline one).
TEST_F(PellixmapCli, InfoOnAnUnknownDeviceSaysTheServerDoesNotKnowIt)
{
    const Ran ran = runToEnd({{"--server", lab_->serverAddress(), "--user", E2eLab::kUser, "info", "pid@nosuch"},
                              {passwords()[0]}},
                             "");
    EXPECT_EQ(1, ran.exitCode) << ran.err;
    EXPECT_EQ("info failed 1\n", ran.out);
    EXPECT_EQ("pellixmap: the server says device pid@nosuch is offline or unknown (9): no information to fetch\n",
              ran.err);
}

TEST_F(PellixmapCli, MissingKeySettingEndsMapBeforeAnyLibraryCall)
{
    std::vector<std::string> proto2 = map();
    proto2.insert(proto2.end(), {"--proto", "2"});
    const struct {
        const char* what;
        Invocation run;
        const char* err;
    } cases[] = {
        {"PELLIX_LOCALADDR_IV not set", {map(), passwords(), false},
         "pellixmap: PELLIX_LOCALADDR_IV is not set (16 characters): "},
        {"PELLIX_LOCALADDR_IV too short", {map(), {passwords()[0], passwords()[1], "PELLIX_LOCALADDR_IV=short"}, false},
         "pellixmap: PELLIX_LOCALADDR_IV has 5 characters; it needs 16: "},
        {"PELLIX_LOCALADDR_IV one too short",
         {map(), {passwords()[0], passwords()[1], "PELLIX_LOCALADDR_IV=0123456789abcde"}, false},
         "pellixmap: PELLIX_LOCALADDR_IV has 15 characters; it needs 16: "},
        {"PELLIX_LOCALADDR_IV one too long",
         {map(), {passwords()[0], passwords()[1], "PELLIX_LOCALADDR_IV=0123456789abcdefg"}, false},
         "pellixmap: PELLIX_LOCALADDR_IV has 17 characters; it needs 16: "},
        {"PELLIX_LOCALADDR_IV empty", {map(), {passwords()[0], passwords()[1], "PELLIX_LOCALADDR_IV="}, false},
         "pellixmap: PELLIX_LOCALADDR_IV is not set (16 characters): "},
        {"--proto 2 without PELLIX_SIGNAL_KEY_MODE2", {proto2, passwords()},
         "pellixmap: PELLIX_SIGNAL_KEY_MODE2 is not set (16 characters): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Ended before the login: the library was never called, so it waited
        // on nothing (its log file holds no line), and no port was mapped.
        const Ran ran = runToEnd(c.run, "");
        EXPECT_EQ(2, ran.exitCode) << ran.out << ran.err;
        EXPECT_EQ("", ran.out);
        EXPECT_EQ(0u, ran.err.find(c.err)) << ran.err;
        EXPECT_EQ(1u, count(ran.err, "\n")) << ran.err;
        EXPECT_EQ("", ran.libraryLog);
    }
}

TEST_F(PellixmapCli, RefusedLoginEndsMapBeforeMapped)
{
    std::vector<std::string> noDevUser = map();
    noDevUser.erase(noDevUser.begin() + 9, noDevUser.begin() + 11);  // "--dev-user admin"
    ASSERT_EQ(noDevUser.end(), std::find(noDevUser.begin(), noDevUser.end(), "--dev-user"));
    const struct {
        const char* what;
        Invocation run;
        int exitCode;
        const char* err;
    } cases[] = {
        {"a wrong server password", {map(), {"PELLIX_SERVER_PASSWORD=wrong", passwords()[1]}}, 7,
         "pellixmap: the server refused the login (unauthorized, 7): check --user and PELLIX_SERVER_PASSWORD\n"},
        {"no --dev-user", {noDevUser, passwords()}, 14,
         "pellixmap: device password authentication failed (14), and no --dev-user was given; mapping again cannot "
         "mend it\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Ran ran = runToEnd(c.run, "");
        EXPECT_EQ(c.exitCode, ran.exitCode) << ran.out << ran.err;
        EXPECT_EQ(std::string::npos, ran.out.find("mapped")) << ran.out;
        EXPECT_EQ(c.err, ran.err);
    }
}

// The library's bind setting given in the environment (not --bind, which is
// checked before the login) with an address this machine does not have: the
// library says only that it could not bind; the words give the system's
// reason, also for a mapping on any free port.
TEST_F(PellixmapCli, BindAddressTheSystemRefusesIsNamedWithItsReason)
{
    std::vector<std::string> anyPort = map();
    anyPort[8] = "0";  // --local-port
    const Ran ran = runToEnd({anyPort, {passwords()[0], passwords()[1], "PELLIX_MAP_BIND_ADDRESS=192.0.2.1"}}, "");
    EXPECT_EQ(17, ran.exitCode) << ran.out << ran.err;
    EXPECT_EQ("map failed 17\n", ran.out);
    EXPECT_EQ("pellixmap: map refused: the address 192.0.2.1 cannot be bound: Cannot assign requested address\n",
              ran.err);
}

// A device started without its local-address vector cannot decipher the
// addresses a link request carries: it answers ErrCode 4, which the library
// gives as 15, "device password salt invalid". The words say what the device
// refused and what to compare; the code stays.
TEST_F(PellixmapCli, DeviceThatCannotReadTheClientsAddressesIsNamedForWhatItRefused)
{
    ASSERT_TRUE(lab_->restartDevice({"PELLIX_LOCALADDR_IV="})) << lab_->error();
    const Ran ran = runToEnd({map(), passwords()}, "");
    EXPECT_EQ(15, ran.exitCode) << ran.out << ran.err;
    EXPECT_NE(std::string::npos, lab_->deviceLog().find("refused: cannot read the client's addresses"))
        << lab_->deviceLog();
    EXPECT_EQ("channel 11 connecting\nchannel 15 device password salt invalid\n", ran.out);
    EXPECT_EQ("pellixmap: the device refused the link: it could not decipher this client's addresses (15, device "
              "password salt invalid): its local-address vector or salt is not this client's "
              "(PELLIX_LOCALADDR_IV, --salt); mapping again cannot mend it\n",
              ran.err);
}

TEST_F(PellixmapCli, LibraryLinesOnlyWithVerboseOrInTheLogFile)
{
    const std::string libraryLine = "Pellix_QueryServerStatus::RyProxyClientState nState = 3";  // 3: online
    std::vector<std::string> verbose = status(), logged = status(), both = status();
    verbose.insert(verbose.begin(), "-v");
    logged.insert(logged.begin(), {"--log", path("named.log")});
    both.insert(both.begin(), {"--verbose", "--log", path("both.log")});
    const std::vector<std::string> joined = {"--log=" + path("joined.log"), "--server=" + lab_->serverAddress(),
                                             "--user=" + std::string(E2eLab::kUser), "status"};
    const struct {
        const char* what;
        std::vector<std::string> args;
        bool onStandardError;
        std::string logFile;  // "" none named
    } cases[] = {
        {"neither", status(), false, ""},
        {"-v", verbose, true, ""},
        {"--log FILE", logged, false, path("named.log")},
        {"--verbose and --log FILE", both, true, path("both.log")},
        {"--log=FILE, --server=HOST:PORT", joined, false, path("joined.log")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Invocation run{c.args, {passwords()[0]}};
        run.libraryLogFromEnvironment = false;
        const Ran ran = runToEnd(run, "");
        EXPECT_EQ(0, ran.exitCode) << ran.err;
        EXPECT_EQ("server 0 online\n", ran.out);
        if (c.onStandardError) {
            EXPECT_NE(std::string::npos, ran.err.find(libraryLine)) << ran.err;
        } else {
            EXPECT_EQ("", ran.err);
        }
        if (!c.logFile.empty()) {
            EXPECT_NE(std::string::npos, readFile(c.logFile).find(libraryLine));
        }
        // The line the libraries print while they load, before main reads
        // the options: in the file unless -v put it on standard error.
        const std::string loadLine = "init freq: ";
        if (!c.logFile.empty() && !c.onStandardError) {
            EXPECT_NE(std::string::npos, readFile(c.logFile).find(loadLine)) << readFile(c.logFile);
        }
    }
}

// A local connection the device refused (nothing listens on its port 9999)
// is reset, and said on standard error with one line each, naming the port,
// the connection and what failed, as `ssh -L` says a channel's open failed.
// The library logs the refusal as a warning; a normal end is no warning
// (CleanMappingIsQuietAndSighupDisconnectsIt). Every one is named, whatever
// the width of the session id the library drew for it (most have 10 digits)
// and over either transport: PTCP refuses on the shared channel ("DISC"
// before the answer), nolt on the session's sub channel.
void PellixmapCli::everyRefusalIsSaid(const std::string& tag)
{
    constexpr int kFetches = 20;
    std::vector<std::string> args = map();
    args[6] = "9999";
    Background map(commandLine({args, passwords()}, path(tag + ".library.log")), path(tag + ".out"),
                   path(tag + ".err"));
    ASSERT_TRUE(waitFor([&] { return map.out().find("channel 0 connected\n") != std::string::npos; }))
        << map.out() << map.err();
    const std::string curl = "ip netns exec " + lab_->clientNs() + " curl -sS -m 60 -o /dev/null http://127.0.0.1:" +
                             std::to_string(kLocalPort) + "/ 2>/dev/null";
    for (int fetch = 1; fetch <= kFetches; ++fetch) {
        EXPECT_FALSE(stuntest::runCommand(curl)) << "fetch " << fetch;
        // A line more than the refusals (the tunnel failing) shows at once,
        // with what the library said of it.
        ASSERT_TRUE(waitFor([&] { return count(map.err(), "pellixmap: ") >= static_cast<size_t>(fetch); }))
            << "fetch " << fetch << "\n" << map.err();
        ASSERT_EQ(static_cast<size_t>(fetch), count(map.err(), "pellixmap: "))
            << "fetch " << fetch << "\n" << map.err() << "the library's warnings and errors:\n"
            << warningsOf(readFile(path(tag + ".library.log")));
    }
    std::istringstream lines(map.err());
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(0u, line.find("pellixmap: port 18080: connection from 127.0.0.1:")) << line;
        EXPECT_NE(std::string::npos, line.find(std::string(": open failed: device ") + E2eLab::kDeviceKey +
                                               " could not connect to its port 9999"))
            << line;
    }
    EXPECT_EQ(Background::kRunning, map.exitCode());
    map.signal(SIGTERM);
    ASSERT_TRUE(waitFor([&] { return map.exitCode() != Background::kRunning; })) << map.out();
    EXPECT_EQ(128 + SIGTERM, map.exitCode());
    EXPECT_EQ(static_cast<size_t>(kFetches), count(map.err(), "pellixmap: ")) << map.err();
}

TEST_F(PellixmapCli, EachConnectionTheDeviceRefusedIsSaidOnStandardError) { everyRefusalIsSaid("refused"); }

class PellixmapCliOverNolt : public PellixmapCli {
protected:
    e2e::LabSetup labSetup() const override
    {
        e2e::LabSetup setup = e2e::setupFor(e2e::Kind::p2p, 1);
        setup.fileBytes = 256 * 1024;
        return setup;
    }
};

TEST_F(PellixmapCliOverNolt, EachConnectionTheDeviceRefusedIsSaidOnStandardError)
{
    everyRefusalIsSaid("refused-nolt");
}

TEST_F(PellixmapCli, CleanMappingIsQuietAndSighupDisconnectsIt)
{
    Background map(commandLine({this->map(), passwords()}, path("clean.library.log")), path("clean.out"),
                   path("clean.err"));
    ASSERT_TRUE(waitFor([&] { return map.out().find("channel 0 connected\n") != std::string::npos; }))
        << map.out() << map.err();
    EXPECT_TRUE(lab_->fetch(kLocalPort, 1).allMatch()) << map.err();
    map.signal(SIGHUP);
    ASSERT_TRUE(waitFor([&] { return map.exitCode() != Background::kRunning; })) << map.out();
    EXPECT_EQ(128 + SIGHUP, map.exitCode());

    const std::string out = map.out();
    // Said once the channel is connected: the port takes connections from
    // then on, at the address it names.
    EXPECT_EQ(1u, count(out, "mapped 18080 on 127.0.0.1:18080\n")) << out;
    EXPECT_NE(std::string::npos, out.find("mapped 18080 on 127.0.0.1:18080\nchannel 0 connected\n")) << out;
    EXPECT_NE(std::string::npos, out.find("disconnected 18080\n")) << out;
    // A channel line when the state changed, never the same state twice in a row.
    std::istringstream lines(out);
    std::string last;
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 8, "channel ") != 0) continue;
        EXPECT_NE(last, line) << out;
        last = line;
    }
    // Nothing went wrong: not a line on standard error, the library's
    // warnings and its lines at exit included.
    EXPECT_EQ("", map.err());
    // The library's other lines went to its log file, and the fetch's
    // normal end is no warning there either.
    const std::string library = readFile(path("clean.library.log"));
    EXPECT_NE(std::string::npos, library.find("Use P2P Link!")) << library;
    std::istringstream logged(library);
    for (std::string line; std::getline(logged, line);) {
        const bool sessionEnd = line.find("recv dissconn tou message") != std::string::npos ||
                                line.find("CProxySession::read recv < 0") != std::string::npos;
        EXPECT_FALSE(sessionEnd && line.find(" warn ") != std::string::npos) << line;
    }
}

// What the --log file does never holds the library: its lines go through a
// bounded queue to a thread of pellixmap's that writes them, so fetches
// through the port are served as without --log, and every stop signal ends
// the program by that signal (counted, not timed: it ended though the
// reader never read). Lines that could not be written are counted and said
// on standard error; a file that takes them all leaves it empty.
enum class LogOutput { file, fifoUnread, fifoUnopened, slowReader, full };

struct OutputRow {
    const char* what;
    LogOutput output;
};

class PellixmapLogOutputs : public PellixmapCli, public testing::WithParamInterface<OutputRow> {};

// A reader of a FIFO that takes 4 KiB every 100 ms until told to stop.
class SlowReader {
public:
    explicit SlowReader(const std::string& fifo)
    {
        m_fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ::fcntl(m_fd, F_SETPIPE_SZ, 4096);  // a page: full after a few lines
        m_thread = std::thread([this] {
            char buffer[4096];
            while (!m_stop) {
                const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
                if (n > 0) m_bytes += static_cast<size_t>(n);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~SlowReader()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    size_t bytes() const { return m_bytes; }

private:
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_bytes{0};
    std::thread m_thread;
};

TEST_P(PellixmapLogOutputs, FetchesAreServedAndEverySignalEndsIt)
{
    constexpr int kBatches = 2, kParallel = 10;
    const OutputRow row = GetParam();
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string tag = "output-" + std::to_string(static_cast<int>(row.output)) + "-" + std::to_string(signal);
        SCOPED_TRACE(std::string(row.what) + ", signal " + std::to_string(signal));
        const std::string log = row.output == LogOutput::full ? "/dev/full" : path(tag + ".log");
        const bool fifo = row.output == LogOutput::fifoUnread || row.output == LogOutput::fifoUnopened ||
                          row.output == LogOutput::slowReader;
        if (fifo) ASSERT_EQ(0, ::mkfifo(log.c_str(), 0600)) << log;
        // Opened for reading and never read: the pipe fills and stays full.
        const int unread = row.output == LogOutput::fifoUnread ? ::open(log.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        // A page: full after a few lines, whatever the fetches log.
        if (unread >= 0) ::fcntl(unread, F_SETPIPE_SZ, 4096);
        std::unique_ptr<SlowReader> slow(row.output == LogOutput::slowReader ? new SlowReader(log) : nullptr);
        std::vector<std::string> args = map();
        args.insert(args.begin(), {"--log", log});
        Invocation run{args, passwords()};
        run.libraryLogFromEnvironment = false;
        Background pellixmap(commandLine(run, ""), path(tag + ".out"), path(tag + ".err"));
        ASSERT_TRUE(waitFor([&] { return pellixmap.out().find("channel 0 connected\n") != std::string::npos; }))
            << pellixmap.out() << pellixmap.err();
        for (int batch = 0; batch < kBatches; ++batch) {
            const e2e::FetchResult fetched = lab_->fetch(kLocalPort, kParallel);
            ASSERT_TRUE(fetched.allMatch()) << "batch " << batch << ": " << fetched.matching << " of "
                                            << fetched.fetches << "\n" << pellixmap.err();
        }
        pellixmap.signal(signal);
        ASSERT_TRUE(waitFor([&] { return pellixmap.exitCode() != Background::kRunning; }))
            << "still running after the signal\n" << pellixmap.out();
        EXPECT_EQ(128 + signal, pellixmap.exitCode());
        const std::string err = pellixmap.err();
        std::istringstream lines(err);
        for (std::string line; std::getline(lines, line);)
            EXPECT_EQ(0u, line.find("pellixmap: --log " + log + ": ")) << line;
        if (row.output == LogOutput::file) {
            EXPECT_EQ("", err);
            EXPECT_NE(std::string::npos, readFile(log).find("Use P2P Link!"));
        }
        if (row.output == LogOutput::fifoUnread || row.output == LogOutput::fifoUnopened ||
            row.output == LogOutput::full)
            EXPECT_NE(std::string::npos, err.find(" of the library's lines were not written")) << err;
        if (row.output == LogOutput::full)
            EXPECT_EQ(1u, count(err, "cannot be written: No space left on device")) << err;
        if (row.output == LogOutput::fifoUnread) {
            // It ended though nothing was ever read: the pipe still holds lines.
            int pending = 0;
            EXPECT_EQ(0, ::ioctl(unread, FIONREAD, &pending));
            EXPECT_GT(pending, 0);
        }
        if (unread >= 0) ::close(unread);
    }
}

const char* outputWord(const OutputRow& row)
{
    static const char* const kNames[] = {"File", "FifoUnread", "FifoUnopened", "SlowReader", "DevFull"};
    return kNames[static_cast<int>(row.output)];
}
std::string outputName(const testing::TestParamInfo<OutputRow>& info) { return outputWord(info.param); }
// The row by its word: the test's name stays the same from build to build.
void PrintTo(const OutputRow& row, std::ostream* os) { *os << outputWord(row); }

INSTANTIATE_TEST_SUITE_P(Outputs, PellixmapLogOutputs,
                         testing::Values(OutputRow{"a regular file", LogOutput::file},
                                         OutputRow{"a FIFO opened and never read", LogOutput::fifoUnread},
                                         OutputRow{"a FIFO nobody opens", LogOutput::fifoUnopened},
                                         OutputRow{"a reader taking 4 KiB every 100 ms", LogOutput::slowReader},
                                         OutputRow{"/dev/full", LogOutput::full}),
                         outputName);

// --log /dev/stdout: the library's lines on standard output, after the
// results stream's own (descriptor 1 itself is the library's pipe).
TEST_F(PellixmapCli, LogToStandardOutputGoesToStandardOutput)
{
    std::vector<std::string> args = status();
    args.insert(args.begin(), {"--log", "/dev/stdout"});
    Invocation run{args, {passwords()[0]}};
    run.libraryLogFromEnvironment = false;
    const Ran ran = runToEnd(run, "");
    EXPECT_EQ(0, ran.exitCode) << ran.err;
    EXPECT_EQ("", ran.err);
    EXPECT_NE(std::string::npos, ran.out.find("server 0 online\n")) << ran.out;
    EXPECT_NE(std::string::npos, ran.out.find("Pellix_QueryServerStatus::RyProxyClientState nState = 3")) << ran.out;
}

// A device that ends its tunnel right after each reply: a client that
// fetches as soon as the port takes connections is served, and the tunnel
// ends, often before any poll saw it connected. The library made a session
// on it, so it was connected: the wait starts over at 1 s each time.
class PellixmapCliTunnelEndsAfterEachReply : public PellixmapCli {
protected:
    e2e::LabSetup labSetup() const override
    {
        e2e::LabSetup setup = PellixmapCli::labSetup();
        setup.deviceArgs = {"--fin-after-reply", std::to_string(setup.fileBytes)};
        return setup;
    }
};

TEST_F(PellixmapCliTunnelEndsAfterEachReply, BackOffStartsOverAfterEachServedTunnel)
{
    constexpr int kRounds = 5;
    Background map(commandLine({this->map(), passwords()}, path("ends.library.log")), path("ends.out"),
                   path("ends.err"));
    const std::string curl = "ip netns exec " + lab_->clientNs() +
                             " curl -sS -m 60 -o /dev/null http://127.0.0.1:" + std::to_string(kLocalPort) + "/" +
                             E2eLab::kFileName + " 2>/dev/null";
    const std::string again = "unmapped 18080, mapping again in ";
    for (int round = 1; round <= kRounds; ++round) {
        // Until one is served: one made before the tunnel connected is closed.
        ASSERT_TRUE(waitFor([&] { return stuntest::runCommand(curl); })) << "round " << round << "\n" << map.out();
        ASSERT_TRUE(waitFor([&] { return count(map.out(), again) >= static_cast<size_t>(round); }))
            << "round " << round << "\n" << map.out();
    }
    map.signal(SIGTERM);
    ASSERT_TRUE(waitFor([&] { return map.exitCode() != Background::kRunning; })) << map.out();
    const std::string out = map.out();
    EXPECT_EQ(count(out, again), count(out, again + "1 s\n")) << out;
}

}  // namespace
