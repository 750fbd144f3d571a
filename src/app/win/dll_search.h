// Where the program takes the system's DLLs from.
#pragma once

namespace shell {

// Makes the system folder the only place that DLLs loaded from now on are looked for, including
// the DLLs that system functions load on their own. The first thing the program does: the folder
// the program was started from (a downloads folder, say) may hold DLLs planted under a system
// DLL's name.
void LoadDllsFromSystemFolderOnly();

}  // namespace shell
