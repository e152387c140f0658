#pragma once
// Files linked into the program as they are (.incbin), so that what is
// served is the file byte for byte and no generator step is needed. The
// path is a string literal; its folder comes from a definition given to
// the one source file that embeds it (an absolute path among a file's
// flags keeps ccache from sharing its result with another clone). The
// bytes run from sym_begin to sym_end, followed by a NUL.

#define ZORVIK_EMBED(sym, path)                                   \
  __asm__(".section .rodata\n"                                    \
          ".global " #sym "_begin\n" #sym "_begin:\n"             \
          ".incbin \"" path "\"\n"                                \
          ".global " #sym "_end\n" #sym "_end:\n"                 \
          ".byte 0\n"                                             \
          ".previous\n");                                         \
  extern "C" const char sym##_begin[];                            \
  extern "C" const char sym##_end[];
