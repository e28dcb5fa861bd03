#include <windows.h>

#include <string>

#include "testing/held_process.h"

namespace qv::testing {
namespace {

class Win32HeldProcess : public HeldProcess {
 public:
  Win32HeldProcess(HANDLE process, DWORD pid) : process_(process), pid_(pid) {}
  ~Win32HeldProcess() override {
    WaitForSingleObject(process_, INFINITE);
    CloseHandle(process_);
  }

  std::uint32_t pid() const override { return pid_; }

  bool wait_ended(std::chrono::milliseconds bound) override {
    return WaitForSingleObject(process_, static_cast<DWORD>(bound.count())) == WAIT_OBJECT_0;
  }

 private:
  const HANDLE process_;
  const DWORD pid_;
};

}  // namespace

// The program's path and the argument must need no quoting (no spaces or quotes).
std::unique_ptr<HeldProcess> HeldProcess::start(const std::filesystem::path& program,
                                                const std::string& argument) {
  std::wstring command_line =
      L"\"" + program.wstring() + L"\" " + std::wstring(argument.begin(), argument.end());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.wstring().c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &si, &pi)) {
    return nullptr;
  }
  CloseHandle(pi.hThread);
  return std::make_unique<Win32HeldProcess>(pi.hProcess, pi.dwProcessId);
}

}  // namespace qv::testing
