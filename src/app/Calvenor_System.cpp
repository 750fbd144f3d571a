// The launcher: brings the main application's files up to date from the update server, then
// starts it. It reads no command line, and always ends with exit code 0.
#include "app/settings.h"
#include "app/ufmCalvenor_System.h"

int main() {
    TfmCalvenor_System fmCalvenor_System(LoadSettings());
    fmCalvenor_System.Run();
    return 0;
}
