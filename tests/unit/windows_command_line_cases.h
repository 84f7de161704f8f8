#pragma once
// Arguments and how they are written on a Windows command line.

struct WindowsArgumentCase {
  const char* name;
  const char* arg;
  const char* quoted;
};

inline const WindowsArgumentCase kWindowsArgumentCases[] = {
    {"plain", "--no-first-run", "--no-first-run"},
    {"address", "--app=http://127.0.0.1:8080", "--app=http://127.0.0.1:8080"},
    {"empty", "", "\"\""},
    {"space", "two words", "\"two words\""},
    {"tab", "a\tb", "\"a\tb\""},
    {"quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
    {"backslashes alone are literal", "C:\\dir\\file", "C:\\dir\\file"},
    {"trailing backslash without quoting", "C:\\dir\\", "C:\\dir\\"},
    {"trailing backslash inside quotes is doubled", "C:\\Мои документы\\", "\"C:\\Мои документы\\\\\""},
    {"backslashes before a quote", "a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
    {"profile directory with Cyrillic and spaces", "--user-data-dir=C:\\Users\\Оператор\\AppData\\Local\\Temp\\vemora-gui-1",
     "--user-data-dir=C:\\Users\\Оператор\\AppData\\Local\\Temp\\vemora-gui-1"},
    {"Cyrillic with a space", "C:\\Users\\Оператор\\Мои документы\\vemora",
     "\"C:\\Users\\Оператор\\Мои документы\\vemora\""},
};
