/*
 * Starts a program with its three standard streams on pipes and inside a job that dies with the
 * shell. start builds the pipes, the job and the suspended process in that order, while local
 * Handle objects close what exists if a step fails; only then do the raw handles pass to a
 * ChildProcess. From there two threads empty output and errors, and terminate ends the process,
 * closes the job and waits for both threads.
 */
#include "core/child_process.h"

#include <array>

#include "core/system_error.h"
#include "platform/win32/wide_text.h"

namespace zelmo::shell {
namespace {

// Owns one kernel handle and can't be copied, so it is closed once; null and INVALID_HANDLE_VALUE
// both count as nothing to close.
class Handle {
  public:
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE* out() { return &handle_; }
    HANDLE get() const { return handle_; }
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    void reset() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
        handle_ = nullptr;
    }

  private:
    HANDLE handle_ = nullptr;
};

struct Pipe {
    Handle read;
    Handle write;
};

// The child inherits only its own end; the shell's end stays private.
bool make_pipe(Pipe& pipe, bool child_reads) {
    // TRUE makes both ends inheritable, so the shell's end is switched back afterwards: with
    // child_reads that is the write end, otherwise the read end.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!::CreatePipe(pipe.read.out(), pipe.write.out(), &inherit, 0)) return false;
    HANDLE own_end = child_reads ? pipe.write.get() : pipe.read.get();
    return ::SetHandleInformation(own_end, HANDLE_FLAG_INHERIT, 0) != 0;
}

Outcome<std::unique_ptr<ChildProcess>> failed_with_last_error() {
    return Outcome<std::unique_ptr<ChildProcess>>::failed(
        system_error_text(static_cast<int>(::GetLastError())));
}

// A job that ends every process in it when its last handle closes, also when the shell
// crashes and the system closes the handle.
HANDLE make_kill_on_close_job() {
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
        ::CloseHandle(job);
        return nullptr;
    }
    return job;
}

// Reads the stream to its end; what it read goes to `tail` when there is one.
void drain(HANDLE stream, ErrorTail* tail) {
    std::array<char, 65536> sink;
    DWORD got = 0;
    // ReadFile fails once every write end is closed, which ends the loop. A zero-byte write
    // succeeds with got at 0, hence the check before add.
    while (::ReadFile(stream, sink.data(), static_cast<DWORD>(sink.size()), &got, nullptr)) {
        if (tail != nullptr && got > 0) tail->add(std::string_view(sink.data(), got));
    }
    if (tail != nullptr) tail->close();
    ::CloseHandle(stream);
}

}  // namespace

Outcome<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args) {
    Pipe input, output, errors;
    if (!make_pipe(input, true) || !make_pipe(output, false) || !make_pipe(errors, false)) {
        return failed_with_last_error();
    }
    Handle job;
    *job.out() = make_kill_on_close_job();
    if (job.get() == nullptr) return failed_with_last_error();

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.read.get();
    startup.hStdOutput = output.write.get();
    startup.hStdError = errors.write.get();

    const std::wstring program_text = program.wstring();
    // CreateProcessW may write into its command line, so this string must be modifiable.
    std::wstring line = win32::command_line(program_text, args);
    PROCESS_INFORMATION started{};
    // Suspended until it sits in the job, so not even its first instructions run outside.
    if (!::CreateProcessW(program_text.c_str(), line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &startup,
                          &started)) {
        return failed_with_last_error();
    }
    if (!::AssignProcessToJobObject(job.get(), started.hProcess)) {
        // Saved first, since the cleanup calls may overwrite the last error.
        const DWORD error = ::GetLastError();
        ::TerminateProcess(started.hProcess, 1);
        ::CloseHandle(started.hThread);
        ::CloseHandle(started.hProcess);
        return Outcome<std::unique_ptr<ChildProcess>>::failed(
            system_error_text(static_cast<int>(error)));
    }
    ::ResumeThread(started.hThread);
    ::CloseHandle(started.hThread);
    // The child has its own copies by now. If the shell kept the write ends of output and errors
    // open, the drains would never see the end of the stream.
    input.read.reset();
    output.write.reset();
    errors.write.reset();
    return Outcome<std::unique_ptr<ChildProcess>>::ok(std::unique_ptr<ChildProcess>(
        new ChildProcess(started, job.release(), input.write.release(), output.read.release(),
                         errors.read.release())));
}

// Both streams are read in parallel, because a child blocks on writing to a full pipe. Each drain
// closes its own read handle; the process, job and input handles stay for terminate.
ChildProcess::ChildProcess(const PROCESS_INFORMATION& started, HANDLE job, HANDLE input,
                           HANDLE output, HANDLE errors)
    : pid_(started.dwProcessId),
      process_(started.hProcess),
      job_(job),
      input_(input),
      output_drainer_([output] { drain(output, nullptr); }),
      errors_drainer_([errors, tail = errors_] { drain(errors, tail.get()); }) {}

ChildProcess::~ChildProcess() { terminate(); }

void ChildProcess::terminate(std::chrono::milliseconds) {
    // The destructor calls this too; the flag keeps a second call from closing the handles again.
    if (ended_) return;
    ended_ = true;
    ::TerminateProcess(process_, 1);
    ::CloseHandle(input_);
    // Closing the job also ends what the backend itself started, which may hold the pipes.
    ::CloseHandle(job_);
    ::WaitForSingleObject(process_, INFINITE);
    ::CloseHandle(process_);
    // The joins come after the job is closed: a drain ends when no process holds a write end any
    // more.
    output_drainer_.join();
    errors_drainer_.join();
}

}  // namespace zelmo::shell
