// Reads a language DLL's texts back the way the program that uses it does:
// the DLL loaded as a resource module, strings, menus and dialogs through
// the Win32 API. A resource section that our own reader accepts but Windows
// reads differently, or not at all, shows up here.
//
//   olva_resource_probe.exe DLL QUERY...
//     string ID     the string table entry ID
//     menu NAME     every item of menu NAME, depth first, by position path
//     dialog NAME   the title and every control of dialog NAME (created
//                   hidden), in the template's order
//
// One line per text, UTF-8:
//   string 1: Файл
//   menu 101 0: &Файл
//   menu 101 0/2 separator
//   dialog 102 title: Параметри
//   dialog 102 control 1001: Гаразд
//   dialog 102 control 65535#2: Мова:     (the second control with that ID)
// An empty text ends the line at the colon. In a text, a backslash is
// written \\, a line feed \n, a carriage return \r, a tab \t and any other
// control character \xHH, so that every text stays on its line.
//
// Exit status: 0 when every query was answered, 1 when one was not (why on
// standard error), 2 for a wrong command line.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <commctrl.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int units = static_cast<int>(text.size());
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), units, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), units, out.data(), size, nullptr, nullptr);
  return out;
}

// A console shows UTF-8 only in its UTF-8 code page, and then only reliably
// through WriteConsoleW; a redirected handle takes the UTF-8 bytes as they are.
void write(DWORD which, const std::string& text) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    DWORD written = 0;
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    if (!WriteFile(handle, text.data() + done, static_cast<DWORD>(text.size() - done), &written,
                   nullptr) ||
        written == 0) {
      return;
    }
    done += written;
  }
}

std::string escaped(const std::wstring& text) {
  std::wstring out;
  for (const wchar_t c : text) {
    switch (c) {
      case L'\\':
        out += L"\\\\";
        break;
      case L'\n':
        out += L"\\n";
        break;
      case L'\r':
        out += L"\\r";
        break;
      case L'\t':
        out += L"\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          wchar_t code[8];
          swprintf(code, 8, L"\\x%02x", static_cast<unsigned>(c));
          out += code;
        } else {
          out += c;
        }
    }
  }
  return utf8(out);
}

void text_line(const std::string& key, const std::wstring& text) {
  write(STD_OUTPUT_HANDLE, text.empty() ? key + ":\n" : key + ": " + escaped(text) + "\n");
}

bool failed(const std::string& query, const std::string& why, DWORD error = 0) {
  std::string message = "olva_resource_probe: " + query + ": " + why;
  if (error != 0) message += " (Windows error " + std::to_string(error) + ")";
  write(STD_ERROR_HANDLE, message + "\n");
  return false;
}

// A resource name or string ID: decimal, within what MAKEINTRESOURCE holds.
bool parse_id(const std::wstring& text, unsigned minimum, unsigned& id) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<unsigned>(c - L'0');
  }
  if (value < minimum || value > 0xFFFF) return false;
  id = value;
  return true;
}

// ---- Strings ------------------------------------------------------------------

bool probe_string(HMODULE module, unsigned id) {
  const std::string query = "string " + std::to_string(id);
  // The length-0 form answers a read-only pointer into the resource and the
  // whole string's length; a buffer would silently cut a long text.
  const wchar_t* text = nullptr;
  SetLastError(0);
  const int length = LoadStringW(module, id, reinterpret_cast<LPWSTR>(&text), 0);
  // Windows does not tell an empty entry from a missing one: both are no text.
  if (length <= 0 || text == nullptr) return failed(query, "no such string", GetLastError());
  text_line(query, std::wstring(text, static_cast<std::size_t>(length)));
  return true;
}

// ---- Menus --------------------------------------------------------------------

bool print_menu(HMENU menu, const std::string& key, const std::string& query) {
  const int count = GetMenuItemCount(menu);
  if (count < 0) return failed(query, "GetMenuItemCount failed", GetLastError());
  for (int position = 0; position < count; ++position) {
    const std::string item =
        key.empty() ? std::to_string(position) : key + "/" + std::to_string(position);
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_FTYPE;
    if (!GetMenuItemInfoW(menu, static_cast<UINT>(position), TRUE, &info)) {
      return failed(query + " " + item, "GetMenuItemInfoW failed", GetLastError());
    }
    if ((info.fType & MFT_SEPARATOR) != 0) {
      write(STD_OUTPUT_HANDLE, query + " " + item + " separator\n");
      continue;
    }
    const int length = GetMenuStringW(menu, static_cast<UINT>(position), nullptr, 0, MF_BYPOSITION);
    std::wstring text(static_cast<std::size_t>(length > 0 ? length : 0) + 1, L'\0');
    const int copied = GetMenuStringW(menu, static_cast<UINT>(position), text.data(),
                                      static_cast<int>(text.size()), MF_BYPOSITION);
    text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
    text_line(query + " " + item, text);
    if (const HMENU sub = GetSubMenu(menu, position)) {
      if (!print_menu(sub, item, query)) return false;
    }
  }
  return true;
}

bool probe_menu(HMODULE module, unsigned name) {
  const std::string query = "menu " + std::to_string(name);
  const HMENU menu = LoadMenuW(module, MAKEINTRESOURCEW(name));
  if (menu == nullptr) return failed(query, "LoadMenuW failed", GetLastError());
  const bool answered = print_menu(menu, {}, query);
  DestroyMenu(menu);
  return answered;
}

// ---- Dialogs ------------------------------------------------------------------

INT_PTR CALLBACK quiet_dialog(HWND, UINT, WPARAM, LPARAM) {
  return FALSE;
}

std::wstring window_text(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  const int copied = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
  return text;
}

std::wstring item_text(HWND dialog, int id) {
  const LRESULT length = SendDlgItemMessageW(dialog, id, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<std::size_t>(length > 0 ? length : 0) + 1, L'\0');
  const UINT copied = GetDlgItemTextW(dialog, id, text.data(), static_cast<int>(text.size()));
  text.resize(copied);
  return text;
}

struct Children {
  HWND dialog;
  std::vector<HWND> windows;
};

BOOL CALLBACK collect_child(HWND window, LPARAM state) {
  auto* children = reinterpret_cast<Children*>(state);
  // Only the dialog's own controls: a combo box's edit field is a child of
  // the combo box and carries an ID of its own.
  if (GetAncestor(window, GA_PARENT) == children->dialog) children->windows.push_back(window);
  return TRUE;
}

bool probe_dialog(HMODULE module, HWND parent, unsigned name) {
  const std::string query = "dialog " + std::to_string(name);
  const HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(name), MAKEINTRESOURCEW(5));
  if (found == nullptr) return failed(query, "FindResourceW found no dialog", GetLastError());
  const DWORD size = SizeofResource(module, found);
  const HGLOBAL loaded = LoadResource(module, found);
  const void* locked = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (locked == nullptr || size == 0) {
    return failed(query, "LoadResource/LockResource failed", GetLastError());
  }
  // A writable, DWORD-aligned copy whose WS_VISIBLE bit can be cleared, so
  // that the dialog never shows. The extended form (DLGTEMPLATEEX) starts
  // with version 1 and signature 0xFFFF, and keeps its style at offset 12.
  std::vector<DWORD> copy((size + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
  std::memcpy(copy.data(), locked, size);
  const auto* words = reinterpret_cast<const WORD*>(copy.data());
  const bool extended = size >= 4 && words[0] == 1 && words[1] == 0xFFFF;
  const DWORD minimum = extended ? 26 : sizeof(DLGTEMPLATE);
  if (size < minimum) return failed(query, "the template is shorter than its header");
  DWORD& style = copy[extended ? 3 : 0];
  style &= ~static_cast<DWORD>(WS_VISIBLE);

  // The hidden parent also serves the dialogs that are child windows, such
  // as property pages, which cannot be created without one.
  const HWND dialog = CreateDialogIndirectParamW(
      module, reinterpret_cast<LPCDLGTEMPLATEW>(copy.data()), parent, quiet_dialog, 0);
  if (dialog == nullptr) return failed(query, "CreateDialogIndirectParamW failed", GetLastError());
  if ((GetWindowLongW(dialog, GWL_STYLE) & WS_VISIBLE) != 0) {
    DestroyWindow(dialog);
    return failed(query, "the dialog was created visible");
  }
  text_line(query + " title", window_text(dialog));

  Children children{dialog, {}};
  EnumChildWindows(dialog, collect_child, reinterpret_cast<LPARAM>(&children));
  std::map<int, int> uses;
  for (const HWND window : children.windows) ++uses[GetDlgCtrlID(window)];
  std::map<int, int> seen;
  for (const HWND window : children.windows) {
    const int id = GetDlgCtrlID(window);
    std::string key = query + " control " + std::to_string(id);
    // GetDlgItemTextW finds the first control with an ID; labels often share
    // one (IDC_STATIC), so those are read by their window and numbered.
    if (uses[id] == 1) {
      text_line(key, item_text(dialog, id));
    } else {
      key += "#" + std::to_string(++seen[id]);
      text_line(key, window_text(window));
    }
  }
  DestroyWindow(dialog);
  return true;
}

// Loads the DLL as a program does, to run its code, and prints what its
// export `int name(void)` returns: a rewrite of the resources must leave the
// code, its relocations and the image size loadable.
bool probe_call(const std::wstring& path, const std::wstring& name) {
  const std::string key = "call " + utf8(name);
  const HMODULE code = LoadLibraryW(path.c_str());
  if (code == nullptr) return failed(key, "LoadLibraryW failed", GetLastError());
  using Function = int (*)();
  const auto function = reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(code, utf8(name).c_str())));
  if (function == nullptr) {
    const DWORD error = GetLastError();
    FreeLibrary(code);
    return failed(key, "no such export", error);
  }
  write(STD_OUTPUT_HANDLE, key + ": " + std::to_string(function()) + "\n");
  FreeLibrary(code);
  return true;
}

int usage() {
  write(STD_ERROR_HANDLE,
        "usage: olva_resource_probe.exe DLL QUERY...\n"
        "  QUERY: string ID | menu NAME | dialog NAME (decimal IDs and names)\n"
        "       | call EXPORT (an int function without arguments)\n");
  return 2;
}

}  // namespace

int main() {
  SetConsoleOutputCP(CP_UTF8);
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr) return usage();
  std::vector<std::wstring> words(arguments, arguments + count);
  LocalFree(arguments);
  if (words.size() < 4 || words.size() % 2 != 0) return usage();

  struct Query {
    std::wstring kind;
    unsigned id;
    std::wstring name;  // of an export to call
  };
  std::vector<Query> queries;
  for (std::size_t i = 2; i < words.size(); i += 2) {
    Query query{words[i], 0, {}};
    const unsigned minimum = query.kind == L"string" ? 0 : 1;
    if (query.kind == L"call") {
      query.name = words[i + 1];
    } else if ((query.kind != L"string" && query.kind != L"menu" && query.kind != L"dialog") ||
               !parse_id(words[i + 1], minimum, query.id)) {
      write(STD_ERROR_HANDLE, "olva_resource_probe: not a query: " + utf8(words[i]) + " " +
                                  utf8(words[i + 1]) + "\n");
      return usage();
    }
    queries.push_back(query);
  }

  const HMODULE module = LoadLibraryExW(words[1].c_str(), nullptr,
                                        LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) {
    failed(utf8(words[1]), "LoadLibraryExW failed", GetLastError());
    return 1;
  }
  // The dialogs of a real language DLL use the common and rich edit
  // controls; the program that shows them has registered their classes.
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES | ICC_STANDARD_CLASSES |
                                                      ICC_DATE_CLASSES | ICC_USEREX_CLASSES |
                                                      ICC_LINK_CLASS};
  InitCommonControlsEx(&controls);
  LoadLibraryW(L"riched20.dll");
  LoadLibraryW(L"msftedit.dll");
  HWND parent = nullptr;

  bool answered = true;
  for (const Query& query : queries) {
    if (query.kind == L"call") {
      answered = probe_call(words[1], query.name) && answered;
    } else if (query.kind == L"string") {
      answered = probe_string(module, query.id) && answered;
    } else if (query.kind == L"menu") {
      answered = probe_menu(module, query.id) && answered;
    } else {
      if (parent == nullptr) {
        parent = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
        if (parent == nullptr) {
          answered = failed("dialog " + std::to_string(query.id), "no window could be created",
                            GetLastError());
          continue;
        }
      }
      answered = probe_dialog(module, parent, query.id) && answered;
    }
  }
  if (parent != nullptr) DestroyWindow(parent);
  FreeLibrary(module);
  return answered ? 0 : 1;
}
