// The launcher: brings the main application's files up to date from the update server, then
// starts it. It reads no command line, and always ends with exit code 0.
#include <stdexcept>
#include <utility>

#include "app/settings.h"
#include "app/ufmCalvenor_System.h"
#include "app/win/application.h"
#include "app/win/dll_search.h"
#include "app/win/hand_over.h"
#include "updater/state/manifest.h"

int main() {
    shell::LoadDllsFromSystemFolderOnly();
    Settings settings;
    try {
        settings = LoadSettings();
    } catch (const std::invalid_argument& refused) {
        // A broken override of the update host, or built-in release keys that are not keys, stop
        // the program before it does anything.
        shell::ShowFailure(refused.what());
        return 0;
    }
    // A newer launcher of the publisher's, fetched by an earlier run, runs the pass instead.
    if (settings.selfUpdate &&
        shell::HandOverToNewerLauncher(settings, updater::DataDirectoryPath())) {
        return 0;
    }
    TfmCalvenor_System fmCalvenor_System(std::move(settings));
    fmCalvenor_System.Run();
    return 0;
}
