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

const char kSteadyReader[] =
    "import socket, sys, time\n"
    "port, path, out, rate = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]) * 1024\n"
    "code, head, started, got = 0, b'', False, 0\n"
    "s = socket.create_connection(('127.0.0.1', port))\n"
    "s.sendall(('GET /%s HTTP/1.0\\r\\nHost: 127.0.0.1\\r\\n\\r\\n' % path).encode())\n"
    "s.settimeout(60)\n"
    "begun = time.monotonic()\n"
    "with open(out, 'wb') as f:\n"
    "    while True:\n"
    "        try:\n"
    "            data = s.recv(4096)\n"
    "        except ConnectionResetError:\n"
    "            code = 56\n"
    "            break\n"
    "        except socket.timeout:\n"
    "            code = 28\n"
    "            break\n"
    "        if not data:\n"
    "            break\n"
    "        if not started:\n"
    "            head += data\n"
    "            end = head.find(b'\\r\\n\\r\\n')\n"
    "            if end < 0:\n"
    "                continue\n"
    "            data, started = head[end + 4:], True\n"
    "            begun = time.monotonic()\n"
    "        f.write(data)\n"
    "        f.flush()\n"
    "        got += len(data)\n"
    "        wait = begun + got / rate - time.monotonic()\n"
    "        if wait > 0:\n"
    "            time.sleep(wait)\n"
    "print('exit %d' % code, flush=True)\n";

namespace {

std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

uint64_t fileSize(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

BackgroundReaders::BackgroundReaders(const E2eLab& lab, int localPort) : m_lab(lab), m_localPort(localPort)
{
    m_readers.reserve(kMaxReaders);
    std::ofstream(lab.workDir() + "/steady_reader.py") << kSteadyReader;
    m_watch = std::thread([this] { watch(); });
}

bool BackgroundReaders::add(const std::string& spec)
{
    const size_t i = m_readers.size();
    if (i == kMaxReaders) return false;
    const std::string port = std::to_string(m_localPort);
    std::unique_ptr<Reader> reader(new Reader);
    const std::string base = m_lab.workDir() + "/got/reader-" + port + "-" + std::to_string(i);
    reader->file = base + ".bin";
    reader->log = base + ".log";
    ::unlink(reader->file.c_str());
    const std::vector<std::string> given = words(spec);
    std::vector<std::string> argv;
    if (given.size() == 2 && given[0] == "steady") {
        argv = {python3Program(), m_lab.workDir() + "/steady_reader.py", port, E2eLab::kFileName, reader->file, given[1]};
    } else {
        argv = {"curl", "-sS", "--speed-limit", "1", "--speed-time", std::to_string(E2eLab::kStallSeconds)};
        argv.insert(argv.end(), given.begin(), given.end());
        argv.insert(argv.end(), {"-o", reader->file, "-w", "exit %{exitcode}\\n",
                                 "http://127.0.0.1:" + port + "/" + E2eLab::kFileName});
    }
    const bool started = m_lab.startInClient(reader->process, argv, {}, reader->log);
    m_readers.push_back(std::move(reader));
    m_count.store(m_readers.size());
    return started;
}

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
            if (reader.endedMs.load() == 0 && !reader.process.alive()) reader.endedMs = monotonicNowMs();
        }
        ::usleep(10000);
    }
}

uint64_t BackgroundReaders::bytes(size_t i) const
{
    return fileSize(m_readers[i]->file);
}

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
    end.bytes = bytes(i);
    const std::string log = labfiles::readFile(reader.log);
    const size_t said = log.rfind("exit ");
    if (said != std::string::npos) std::sscanf(log.c_str() + said, "exit %d", &end.exitCode);
    const std::string file = m_lab.workDir() + "/www/" + E2eLab::kFileName;
    int code = -1;
    end.whole = end.bytes == m_lab.setup().fileBytes &&
                stuntest::captureCommand("sha256sum '" + reader.file + "'", &code).rfind(m_lab.fileSha256(), 0) == 0;
    end.intactPrefix =
        end.bytes == 0 || stuntest::runCommand("cmp -s -n " + std::to_string(end.bytes) + " '" + reader.file + "' '" +
                                               file + "'");
    return end;
}

}  // namespace e2e
