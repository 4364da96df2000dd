// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// plovik-desktop: the desktop shell.
#include "app_lib/lib.hpp"

int main() { app_lib::run(); }
