// Starts a Windows program with some of its standard handles missing, as a
// service or a launcher that passes none starts it, and ends with its exit
// code. Closing the descriptors of Wine's loader would test Wine instead:
// this asks Windows itself for the child's missing handles.
//
//   launch_without_handles.exe [input|output|error]... -- PROGRAM ARGS...
//
// Each name given leaves that handle of the child missing (NULL); the others
// are this process's own, inherited.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

// One argument quoted as CommandLineToArgvW reads it back.
std::wstring quoted(const wchar_t *argument) {
  std::wstring text = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t *c = argument; *c != L'\0'; ++c) {
    if (*c == L'\\') {
      ++backslashes;
      continue;
    }
    text.append(*c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    text.push_back(*c);
  }
  text.append(backslashes * 2, L'\\');
  text.push_back(L'"');
  return text;
}

} // namespace

int main() {
  int count = 0;
  wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  int i = 1;
  for (; i < count && std::wcscmp(arguments[i], L"--") != 0; ++i) {
    if (std::wcscmp(arguments[i], L"input") == 0)
      startup.hStdInput = nullptr;
    else if (std::wcscmp(arguments[i], L"output") == 0)
      startup.hStdOutput = nullptr;
    else if (std::wcscmp(arguments[i], L"error") == 0)
      startup.hStdError = nullptr;
    else
      return 120;
  }
  if (i + 1 >= count)
    return 121;
  std::wstring commandLine;
  for (int k = i + 1; k < count; ++k)
    commandLine += (k > i + 1 ? L" " : L"") + quoted(arguments[k]);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process))
    return 122;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  return static_cast<int>(code);
}
