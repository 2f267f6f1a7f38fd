/*
 * Answers two hardware questions with one implementation per platform, chosen at compile time.
 * Windows gets the memory size by running PowerShell and reading its output through a pipe;
 * elsewhere sysinfo() and /proc/cpuinfo are read directly. Failures come back as an absent value,
 * and nothing is cached, so each call repeats the query.
 */
#include "core/platform/system_info.hpp"

#include "core/common/thread_role.hpp"

#ifdef _WIN32
#include <windows.h>

#include <string>
#else
#include <fstream>
#include <sys/sysinfo.h>
#endif

namespace ternivaldo::platform {

#ifdef _WIN32

namespace {

// PowerShell by its full path below the system folder: a bare "powershell" would also be
// looked for in the program's start folder, where anyone could have placed one.
std::optional<std::wstring> powershell_path() {
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    // On success the length leaves out the terminator; for a buffer too small it is the size
    // needed, hence the test against MAX_PATH.
    if (length == 0 || length >= MAX_PATH) return std::nullopt;
    return std::wstring(system, length) + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
}

}  // namespace

std::optional<std::string> installed_memory_output() {
    common::check_may_block("hardware probe: installed memory");
    // Started directly, not through cmd.exe; stderr is discarded and the exit status unread.
    const auto program = powershell_path();
    if (!program) return std::nullopt;
    // CreateProcessW may write into the command line, so it lives in a buffer of our own.
    std::wstring command = L"\"" + *program +
                           L"\" -NoProfile -Command (Get-CimInstance Win32_ComputerSystem).TotalPhysicalMemory";
    // Handles made with these attributes are inheritable, which the child's standard handles must
    // be. The pipe's read end is taken out again below, since only this process reads.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return std::nullopt;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = write_end;
    startup.hStdError = nul;
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(program->c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &info);
    // Our copy of the write end must go before the reading starts: ReadFile reports the end of the
    // pipe only once every write handle is closed, so the loop would otherwise never finish.
    CloseHandle(write_end);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!started) {
        CloseHandle(read_end);
        return std::nullopt;
    }
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof(buffer), &got, nullptr) && got > 0) out.append(buffer, got);
    CloseHandle(read_end);
    // Waiting comes after the pipe is drained, because a child blocked on a full pipe would never
    // exit.
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return out;
}

std::optional<std::string> processor_model_name() { return std::nullopt; }

#else

std::optional<std::string> installed_memory_output() {
    common::check_may_block("hardware probe: installed memory");
    struct sysinfo info{};
    if (::sysinfo(&info) != 0) return std::nullopt;
    // totalram counts units of mem_unit bytes: 4000000 units of 4096 give "16384000000". Both are
    // widened first, as that product does not fit in 32 bits.
    const unsigned long long bytes =
        static_cast<unsigned long long>(info.totalram) * static_cast<unsigned long long>(info.mem_unit);
    return std::to_string(bytes);
}

std::optional<std::string> processor_model_name() {
    common::check_may_block("hardware probe: processor name");
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    // The first line with a colon decides: "model name\t: Foo 1" gives "Foo 1". A blank value
    // gives an empty string, while a file that cannot be opened ends the loop at once and gives
    // none.
    while (std::getline(cpuinfo, line)) {
        if (!line.starts_with("model name")) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.substr(colon + 1);
        const auto start = value.find_first_not_of(" \t");
        return start == std::string::npos ? std::string() : value.substr(start);
    }
    return std::nullopt;
}

#endif

}  // namespace ternivaldo::platform
