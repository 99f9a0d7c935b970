/* Fragments free memory for the huge-page stall check: touches SIZE_GB of
 * memory in 4 KiB pages, then gives back every other page, so that what it
 * frees cannot form 2 MiB pages without compaction.  Holds the rest until it
 * is killed.  Usage: fragment SIZE_GB */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const size_t page = 4096;
    const size_t bytes = (size_t)(atof(argc > 1 ? argv[1] : "8") * 1024 * 1024 * 1024);
    char* region = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return 1;
    madvise(region, bytes, MADV_NOHUGEPAGE);
    for (size_t at = 0; at < bytes; at += page) region[at] = 1;
    for (size_t at = page; at < bytes; at += 2 * page) madvise(region + at, page, MADV_DONTNEED);
    printf("fragment: holding %.1f GB in every other 4 KiB page\n", bytes / 2 / 1073741824.0);
    fflush(stdout);
    pause();
    return 0;
}
