// An interactive shell's job control on a pseudo-terminal, for tests of
// programs that prompt there. A process of its own leads a new session
// whose controlling terminal is the pseudo-terminal, runs the program as a
// job in a process group of its own with the terminal in its hands, and on
// the test's word does what bash does: takes the terminal back, gives it to
// the job again, sends signals, reports the job's stops and its end
// (waitpid with WUNTRACED). The job's process group has its parent, the
// shell, in the same session: it is not orphaned, so the terminal's job
// control stops it as it would under a real shell.
#pragma once

#include <sys/types.h>

namespace vxtest {

class JobShell {
public:
    // Starts the shell on `terminal` (the pseudo-terminal's slave side) and
    // the job: `path` with argv and envp, standard input, output and error
    // on the terminal, every signal at its default action, none blocked.
    JobShell(int terminal, const char* path, char* const argv[], char* const envp[]);
    // Kills the job (stopped or not) and the shell, and reaps both.
    ~JobShell();
    JobShell(const JobShell&) = delete;
    JobShell& operator=(const JobShell&) = delete;

    bool started() const { return m_job > 0; }
    pid_t job() const { return m_job; }
    // The terminal to the shell (the job is in the background then), or to
    // the job. False when the shell could not do it.
    bool takeTerminal();
    bool giveTerminal();
    // `kill -SIG %1` from the shell, as bash sends it: the signal to the
    // job's process group, then SIGCONT only when the job is stopped and the
    // signal is SIGTERM or SIGHUP (a stopped job keeps any other signal
    // pending until it is continued: `signal(SIGCONT)`, as `kill -CONT %1`,
    // `bg` or `fg` send it).
    bool signal(int number);

    struct Change {
        bool seen = false;  // a stop or the end since the last change
        int status = 0;     // waitpid's status
    };
    // The job's stop or end since the last one seen, at once (the caller
    // waits: it reads the terminal meanwhile).
    Change poll();

private:
    bool ask(char what, int argument, int reply[2]);

    pid_t m_shell = -1;
    pid_t m_job = -1;
    int m_channel = -1;  // requests to the shell, its replies
};

}  // namespace vxtest
