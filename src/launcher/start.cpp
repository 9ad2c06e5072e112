#include "../diagnostics/fatal.h"
#include "../paths/environment.h"
#include "../paths/spec.h"
#include "../paths/text.h"
#include "../payload/blob.h"
#include "../payload/extract.h"
#include "../payload/stream.h"
#include "launcher.h"

int32_t launcherArgc;
char16_t** launcherArgv;
bool isChild;
char16_t targetDirectory[PATH_CAPACITY];
std::atomic<bool> removeTargetOnExit{false};

namespace {

void makeTargetDirectoryAbsolute() {
    static char16_t fullPath[PATH_CAPACITY];
    uint32_t length = platformFullPath(targetDirectory, fullPath, PATH_CAPACITY);
    if (length == 0 || length > PATH_CAPACITY - 1 || wideLength(fullPath) > PATH_CAPACITY - 1)
        abortLauncher();
    wideCopy(targetDirectory, PATH_CAPACITY, fullPath);
}

} // namespace

int launcherMain(int argc, char16_t** argv) {
    launcherArgc = argc;
    launcherArgv = argv;
    platformRemoveCurrentDirectoryFromSearch();
    isChild = decideRole();
    if (!isChild) {
        if (!childCanRecognizeParent())
            fatalSystemError("Error, couldn't launch child", ERROR_NAME_TOO_LONG);
        prepareParentEnvironment();
    }
    // A failed expansion is reported before the path is made absolute, which would fail on an empty text.
    if (!expandSpec(targetDirectory, targetDirectorySpec, PATH_CAPACITY))
        fatalBadSpec(targetDirectorySpec);
    makeTargetDirectoryAbsolute();
    if (!isChild && !platformRegisterInterruptHandler(consoleControlHandler))
        fatalError("Error, failed to register signal handler.");
    openAttachedBlob();
    openPayloadStream(tableEnd, payloadSize);
    extractFiles();
    publishLaunchVariables(argv);
    return static_cast<int>(launchChild());
}
