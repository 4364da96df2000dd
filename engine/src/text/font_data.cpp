// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The default faces and the font library, embedded at build time; the paths come from the build.
#ifndef DWELMOR_DEJAVU_BOOK
#error "DWELMOR_DEJAVU_BOOK must name the DejaVu Sans Book file"
#endif

#define DWELMOR_EMBED(name, path)                                              \
  __asm__(".pushsection .rodata\n.global " #name "\n.balign 16\n" #name ":\n" \
          ".incbin \"" path "\"\n.global " #name "_end\n" #name "_end:\n"      \
          ".byte 0\n.popsection\n")

DWELMOR_EMBED(dwelmor_dejavu_book, DWELMOR_DEJAVU_BOOK);
DWELMOR_EMBED(dwelmor_dejavu_bold, DWELMOR_DEJAVU_BOLD);
DWELMOR_EMBED(dwelmor_font_library, DWELMOR_FONT_LIBRARY);
