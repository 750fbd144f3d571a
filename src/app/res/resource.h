// Resource identifiers shared by Calvenor_System.rc and the code that loads them.
#pragma once

#define IDI_MAINICON 1
#define IDB_BANNER 101
