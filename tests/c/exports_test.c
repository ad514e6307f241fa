/* The shared library's dynamic symbol table holds only vrel_* definitions: the library is found
 * among the loaded objects and its .dynsym section read from the file. */
#define _GNU_SOURCE
#include <elf.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "vrelmox.h"

/* Asks the dynamic loader where the library was loaded from, reads that file into memory and walks
   its 64-bit ELF section headers to the dynamic symbols. The callback hands the path to main
   through this buffer, and an empty string means no match. */
static char library_path[4096];

static int find_library(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  (void)data;
  if (info->dlpi_name != NULL && strstr(info->dlpi_name, "libvrelmox.so") != NULL) {
    /* The buffer is static and so starts zeroed; copying at most size - 1 bytes keeps the last one
       as terminator. */
    strncpy(library_path, info->dlpi_name, sizeof library_path - 1);
    /* A nonzero result ends dl_iterate_phdr's walk. */
    return 1;
  }
  return 0;
}

/* The caller frees the result. NULL means the file could not be opened, was empty or was read
   short. */
static unsigned char* read_file(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char* bytes = n > 0 ? malloc((size_t)n) : NULL;
  if (bytes != NULL && fread(bytes, 1, (size_t)n, f) != (size_t)n) {
    free(bytes);
    bytes = NULL;
  }
  fclose(f);
  *size = (size_t)n;
  return bytes;
}

int main(void) {
  /* Referencing one function makes sure the library is loaded. */
  CHECK_EQ_INT(vrel_error_to_string_len(0), 8);
  dl_iterate_phdr(find_library, NULL);
  CHECK(library_path[0] != '\0');
  if (library_path[0] == '\0') return check_finish();

  size_t size = 0;
  unsigned char* image = read_file(library_path, &size);
  CHECK(image != NULL && size >= sizeof(Elf64_Ehdr));
  /* CHECK only records a failure, so main must return before it dereferences the header. */
  if (image == NULL || size < sizeof(Elf64_Ehdr)) return check_finish();
  const Elf64_Ehdr* eh = (const Elf64_Ehdr*)image;
  CHECK(memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64);
  CHECK(eh->e_shoff + (size_t)eh->e_shnum * sizeof(Elf64_Shdr) <= size);
  const Elf64_Shdr* sections = (const Elf64_Shdr*)(image + eh->e_shoff);

  size_t defined = 0;
  int seen_core = 0, seen_crypto = 0;
  for (size_t i = 0; i < eh->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    /* For a SHT_DYNSYM section, sh_link is the index of the string table holding its names. */
    const Elf64_Shdr* strtab = &sections[sections[i].sh_link];
    const Elf64_Sym* syms = (const Elf64_Sym*)(image + sections[i].sh_offset);
    const char* names = (const char*)(image + strtab->sh_offset);
    size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    /* Entry 0 is ELF's reserved null symbol. */
    for (size_t k = 1; k < count; ++k) {
      unsigned type = ELF64_ST_TYPE(syms[k].st_info);
      /* Undefined entries are imports, not exports. */
      if (syms[k].st_shndx == SHN_UNDEF) continue;
      if (type != STT_FUNC && type != STT_GNU_IFUNC && type != STT_OBJECT) continue;
      const char* name = names + syms[k].st_name;
      ++defined;
      if (strncmp(name, "vrel_", 5) != 0) {
        fprintf(stderr, "exported symbol outside the interface: %s\n", name);
        /* A negated string literal is 0, so this always fails and prints the text. */
        CHECK(!"every exported symbol is named vrel_*");
      }
      if (strcmp(name, "vrel_pkt_pack") == 0) seen_core = 1;
      if (strcmp(name, "vrel_crypto_seal") == 0) seen_crypto = 1;
    }
  }
  CHECK(defined > 0);
  CHECK(seen_core && seen_crypto);
  free(image);
  return check_finish();
}
