/*
 * Starts reader processes against one mapped port and works out afterwards how each connection
 * ended. add() builds a command line, starts it in the client's namespace with its own output file
 * and log, then publishes the reader by raising m_count; from there the watch thread records its
 * file size until the process is gone. The queries draw on the live file size, the recorded
 * samples and the log's "exit N" line, which end() may overrule with iptables counts. Call end()
 * once ended() is true, since log and file can still change before that.
 */
#include "BackgroundReaders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "lab/LabFiles.h"

namespace e2e {

uint64_t monotonicNowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

const char kLabReader[] =
    "import socket, sys, time\n"
    "port, path, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]\n"
    "opt = dict(a.split('=', 1) for a in sys.argv[4:])\n"
    "rate = int(opt.get('rate', '0')) * 1024\n"
    "step, every = (int(v) for v in opt.get('step', '0/0').split('/'))\n"
    "pause_at, pause_s = (int(v) for v in opt.get('pause', '0/0').split('/'))\n"
    "limit = float(opt.get('for', '0'))\n"
    "code, head, started, taken, paused = 0, b'', False, 0, False\n"
    "first = time.monotonic()\n"
    "def sleep_until(at):\n"
    "    end = min(at, first + limit) if limit else at\n"
    "    if end > time.monotonic():\n"
    "        time.sleep(end - time.monotonic())\n"
    "s = socket.create_connection(('127.0.0.1', port))\n"
    "with open(out, 'wb') as f:\n"
    "    try:\n"
    "        s.sendall(('GET /%s HTTP/1.0\\r\\nHost: 127.0.0.1\\r\\n\\r\\n' % path).encode())\n"
    "        if opt.get('halfclose') == '1':\n"
    "            s.shutdown(socket.SHUT_WR)\n"
    "        s.settimeout(60)\n"
    "        begun = time.monotonic()\n"
    "        while True:\n"
    "            if limit and time.monotonic() - first >= limit:\n"
    "                code = 200\n"
    "                break\n"
    "            n = min(4096, step - taken % step) if step else 4096\n"
    "            data = s.recv(n)\n"
    "            if not data:\n"
    "                break\n"
    "            taken += len(data)\n"
    "            if not started:\n"
    "                head += data\n"
    "                end = head.find(b'\\r\\n\\r\\n')\n"
    "                if end < 0:\n"
    "                    continue\n"
    "                data, started = head[end + 4:], True\n"
    "            f.write(data)\n"
    "            f.flush()\n"
    "            if pause_s and not paused and taken >= pause_at:\n"
    "                paused = True\n"
    "                sleep_until(time.monotonic() + pause_s)\n"
    "            elif rate:\n"
    "                sleep_until(begun + taken / rate)\n"
    "            elif step and taken % step == 0:\n"
    "                sleep_until(begun + taken // step * every / 1000)\n"
    "    except ConnectionResetError:\n"
    "        code = 56\n"
    "    except socket.timeout:\n"
    "        code = 28\n"
    "print('exit %d' % code, flush=True)\n";

namespace {

std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// The source port of shell reader i that names {srcport}.
constexpr int kFirstSourcePort = 47000;

// The flag stands twice, as mask and as wanted value, so a segment matches when that bit is set
// whatever the others are: FIN also counts FIN+ACK. Without a target the rule counts and lets the
// packet go on. The comment, such as vx-reader-47002-RST, is what segmentsTo() looks for.
std::string segmentRule(int localPort, int sourcePort, const char* flag)
{
    return "OUTPUT -o lo -p tcp --sport " + std::to_string(localPort) + " --dport " + std::to_string(sourcePort) +
           " --tcp-flags " + flag + " " + flag + " -m comment --comment vx-reader-" + std::to_string(sourcePort) + "-" +
           flag;
}

// A file that does not exist yet counts as 0 bytes, so a reader that has received nothing can be
// asked like the others.
uint64_t fileSize(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

BackgroundReaders::BackgroundReaders(const E2eLab& lab, int localPort) : m_lab(lab), m_localPort(localPort)
{
    m_readers.reserve(kMaxReaders);
    std::ofstream(lab.workDir() + "/lab_reader.py") << kLabReader;
    m_watch = std::thread([this] { watch(); });
}

// A reader's index is the current size, and its files are named by port and index. Returning false
// before the append (no room, or a rule that could not be set) leaves size() as it was; a process
// that fails to start is appended all the same and uses up an index.
bool BackgroundReaders::add(const std::string& spec, const std::string& path)
{
    const size_t i = m_readers.size();
    if (i == kMaxReaders) return false;
    const std::string port = std::to_string(m_localPort);
    std::unique_ptr<Reader> reader(new Reader);
    const std::string base = m_lab.workDir() + "/got/reader-" + port + "-" + std::to_string(i);
    reader->file = base + ".bin";
    reader->log = base + ".log";
    reader->path = path;
    ::unlink(reader->file.c_str());
    const std::vector<std::string> given = words(spec);
    std::vector<std::string> argv;
    const std::string script = m_lab.workDir() + "/lab_reader.py";
    if (given.size() == 2 && given[0] == "steady") {
        argv = {python3Program(), script, port, path, reader->file, "rate=" + given[1]};
    } else if (!given.empty() && given[0] == "lab") {
        argv = {python3Program(), script, port, path, reader->file};
        argv.insert(argv.end(), given.begin() + 1, given.end());
    } else if (!given.empty() && given[0] == "shell") {
        // Cut from spec, not joined from the words, so the command keeps its own spacing and
        // quotes.
        std::string command = spec.substr(spec.find("shell") + 5);
        if (command.find("{srcport}") != std::string::npos) {
            // Index 2 gets 47002; with kMaxReaders at 8 the range ends at 47007, and no two
            // readers of one object share a port.
            reader->sourcePort = kFirstSourcePort + static_cast<int>(i);
            // Both rules are in place before the command runs, so a connection that ends at once
            // is still counted.
            for (const char* flag : {"RST", "FIN"})
                if (!stuntest::runCommand("ip netns exec " + m_lab.clientNs() + " iptables -I " +
                                          segmentRule(m_localPort, reader->sourcePort, flag)))
                    return false;
        }
        const std::string sourcePort = std::to_string(reader->sourcePort);
        for (const auto& [word, value] : {std::make_pair(std::string("{port}"), port), std::make_pair(std::string("{path}"), path),
                                          std::make_pair(std::string("{srcport}"), sourcePort)})
            for (size_t at = command.find(word); at != std::string::npos; at = command.find(word, at))
                command.replace(at, word.size(), value);
        reader->raw = true;
        argv = {"bash", "-c", command + " > '" + reader->file + "'; echo \"exit $?\""};
    } else {
        argv = {"curl", "-sS", "--speed-limit", "1", "--speed-time", std::to_string(E2eLab::kStallSeconds)};
        argv.insert(argv.end(), given.begin(), given.end());
        argv.insert(argv.end(), {"-o", reader->file, "-w", "exit %{exitcode}\\n", "http://127.0.0.1:" + port + "/" + path});
    }
    reader->startedMs = monotonicNowMs();
    const bool started = m_lab.startInClient(reader->process, argv, {}, reader->log);
    m_readers.push_back(std::move(reader));
    // Raised after the append, so the watch thread does not index an entry that is not there yet.
    m_count.store(m_readers.size());
    return started;
}

// The watch thread is joined first, because it reads the processes and samples of the readers that
// are stopped and freed next.
BackgroundReaders::~BackgroundReaders()
{
    m_stop = true;
    m_watch.join();
    for (auto& reader : m_readers) reader->process.stop();
}

void BackgroundReaders::watch()
{
    while (!m_stop) {
        for (size_t i = 0, n = m_count.load(); i < n; ++i) {
            Reader& reader = *m_readers[i];
            if (reader.endedMs.load() != 0) continue;
            sample(reader);
            if (!reader.process.alive()) {
                // Bytes may have been written between the first sample and the process's end, so
                // the size is read again. endedMs is stored after it: whoever sees ended(i) finds
                // the final size in the samples.
                sample(reader);
                reader.endedMs = monotonicNowMs();
            }
        }
        ::usleep(10000);
    }
}

uint64_t BackgroundReaders::bytes(size_t i) const
{
    return fileSize(m_readers[i]->file);
}

void BackgroundReaders::sample(Reader& reader)
{
    const uint64_t size = fileSize(reader.file);
    // Guards the list against bytesAt() on the test thread. An unchanged size is not stored again,
    // so a stalled reader adds nothing.
    std::lock_guard<std::mutex> guard(reader.sampleLock);
    if (reader.samples.empty() || reader.samples.back().second != size)
        reader.samples.emplace_back(monotonicNowMs(), size);
}

// Takes the last sample not later than ms. With samples (100, 0), (110, 4096), (150, 8192), the
// answer for 120 is 4096 and for 99 it is 0.
uint64_t BackgroundReaders::bytesAt(size_t i, uint64_t ms) const
{
    const Reader& reader = *m_readers[i];
    std::lock_guard<std::mutex> guard(reader.sampleLock);
    uint64_t bytes = 0;
    for (const auto& [at, size] : reader.samples) {
        if (at > ms) break;
        bytes = size;
    }
    return bytes;
}

std::string BackgroundReaders::bodyOf(const Reader& reader) const
{
    const std::string raw = labfiles::readFile(reader.file);
    const size_t end = raw.find("\r\n\r\n");
    const std::string body = reader.file + ".body";
    // The body starts after the blank line that ends the headers; a stream cut within its headers
    // gives an empty body file.
    std::ofstream(body, std::ios::binary | std::ios::trunc) << (end == std::string::npos ? "" : raw.substr(end + 4));
    return body;
}

long long BackgroundReaders::segmentsTo(int sourcePort, const char* flag) const
{
    // "pkts bytes target prot ... /* vx-reader-PORT-FLAG */", exact counts.
    int code = -1;
    const std::string out = stuntest::captureCommand(
        "ip netns exec " + m_lab.clientNs() + " iptables -L OUTPUT -n -v -x 2>/dev/null", &code);
    const std::string mark = "vx-reader-" + std::to_string(sourcePort) + "-" + flag + " ";
    std::istringstream lines(out);
    // A failed listing leaves code nonzero, so the loop does not run and the answer is -1,
    // distinct from a counted 0.
    for (std::string line; code == 0 && std::getline(lines, line);) {
        long long segments = -1;
        if (line.find(mark) != std::string::npos && std::sscanf(line.c_str(), "%lld", &segments) == 1) return segments;
    }
    return -1;
}

// Progress is judged on the sum over the readers, so one that still receives keeps the wait alive
// for the stalled ones. With no readers it returns true at once.
bool BackgroundReaders::waitAll(int stallMs) const
{
    uint64_t last = 0, moved = monotonicNowMs();
    for (;;) {
        bool all = true;
        uint64_t sum = 0;
        for (size_t i = 0; i < size(); ++i) {
            all = all && ended(i);
            sum += bytes(i);
        }
        if (all) return true;
        if (sum != last) {
            last = sum;
            moved = monotonicNowMs();
        }
        if (monotonicNowMs() - moved > static_cast<uint64_t>(stallMs)) return false;
        ::usleep(20000);
    }
}

ReaderEnd BackgroundReaders::end(size_t i) const
{
    const Reader& reader = *m_readers[i];
    ReaderEnd end;
    const std::string log = labfiles::readFile(reader.log);
    // The last "exit " counts, since a shell command may print such text itself before the closing
    // echo.
    const size_t said = log.rfind("exit ");
    if (said != std::string::npos) std::sscanf(log.c_str() + said, "exit %d", &end.exitCode);
    // curl's --max-time: its own end, not the connection's.
    if (end.exitCode == 28 && log.find("Operation timed out after") != std::string::npos)
        end.exitCode = ReaderEnd::kClosedFirst;
    // nc and socat say no more than that the stream did not end well.
    if (reader.raw && end.exitCode > 0) end.exitCode = 56;
    // Nor, after their half-close, that it did: the wire tells.
    if (reader.sourcePort > 0 && end.exitCode >= 0) {
        end.saidCode = end.exitCode;
        end.wireRst = segmentsTo(reader.sourcePort, "RST");
        end.wireFin = segmentsTo(reader.sourcePort, "FIN");
        // For example, exit 0 with one RST becomes 56; exit 0 with a FIN and no RST stays 0; exit
        // 0 with no FIN, or with a FIN count that could not be read, becomes 28.
        if (end.wireRst > 0)
            end.exitCode = 56;
        else if (end.exitCode == 0 && end.wireFin <= 0)
            end.exitCode = 28;
    }
    const std::string got = reader.raw ? bodyOf(reader) : reader.file;
    end.bytes = fileSize(got);
    const std::string served = m_lab.workDir() + "/www/" + reader.path;
    const uint64_t servedBytes = fileSize(served);
    int code = -1;
    const std::string sum = stuntest::captureCommand("sha256sum '" + served + "'", &code);
    // Sizes are compared first, so the received file is hashed for equal lengths alone. The first
    // 64 characters of sha256sum's line are the digest; the file name behind it differs.
    end.whole = end.bytes == servedBytes &&
                stuntest::captureCommand("sha256sum '" + got + "'", &code).substr(0, 64) == sum.substr(0, 64);
    // No bytes count as an intact beginning; more bytes than were served do not. cmp is limited to
    // the received length, so a partial file does not fail for being shorter.
    end.intactPrefix = end.bytes == 0 || (end.bytes <= servedBytes &&
                                          stuntest::runCommand("cmp -s -n " + std::to_string(end.bytes) + " '" + got +
                                                               "' '" + served + "'"));
    return end;
}

}  // namespace e2e
