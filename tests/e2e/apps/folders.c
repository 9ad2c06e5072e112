/* Prints the folders a Windows launcher could use, read as it reads them, one "NAME=value" line each
   in UTF-8 (an empty value when the call fails):

       TEMP, TMP        the variables
       TEMP_PATH        GetTempPathW
       PROFILE          SHGetFolderPathW(CSIDL_PROFILE)
       LOCAL_APPDATA    SHGetFolderPathW(CSIDL_LOCAL_APPDATA)

   The end-to-end harness runs it in its Wine prefix before any launcher, to see that the registry
   really points the temporary folder where it should. */
#include <windows.h>

#include <shlobj.h>

static void put(const char* name, const wchar_t* value) {
    char line[4 * MAX_PATH * 4 + 64];
    int length = lstrlenA(name);
    CopyMemory(line, name, length);
    line[length++] = '=';
    int converted = WideCharToMultiByte(CP_UTF8, 0, value, -1, line + length, (int)sizeof line - length - 2,
                                        NULL, NULL);
    if (converted > 0)
        length += converted - 1;
    line[length++] = '\n';
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, (DWORD)length, &written, NULL);
}

static void variable(const char* name, const wchar_t* wide) {
    wchar_t value[4 * MAX_PATH];
    DWORD length = GetEnvironmentVariableW(wide, value, 4 * MAX_PATH);
    if (length == 0 || length >= 4 * MAX_PATH)
        value[0] = 0;
    put(name, value);
}

static void folder(const char* name, int csidl) {
    wchar_t value[MAX_PATH];
    if (SHGetFolderPathW(NULL, csidl, NULL, SHGFP_TYPE_CURRENT, value) != S_OK)
        value[0] = 0;
    put(name, value);
}

int main(void) {
    variable("TEMP", L"TEMP");
    variable("TMP", L"TMP");
    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH)
        temp[0] = 0;
    put("TEMP_PATH", temp);
    folder("PROFILE", CSIDL_PROFILE);
    folder("LOCAL_APPDATA", CSIDL_LOCAL_APPDATA);
    return 0;
}
