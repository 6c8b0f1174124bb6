// A module that only says who loaded it: one line "marker uid=<uid> pid=<pid>" appended to
// <its own path>.log. Named by OPENSSL_CONF as a provider, it shows which processes read that setting.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

__attribute__((constructor)) static void mark_loader(void) {
    Dl_info self;
    if (dladdr((void*)mark_loader, &self) == 0 || self.dli_fname == NULL) return;
    char log[4096];
    if (snprintf(log, sizeof log, "%s.log", self.dli_fname) >= (int)sizeof log) return;
    FILE* out = fopen(log, "a");
    if (out == NULL) return;
    fprintf(out, "marker uid=%d pid=%d\n", (int)getuid(), (int)getpid());
    fclose(out);
}

// Loading fails here, after the constructor ran; that is all the marker needs.
int OSSL_provider_init(void) { return 0; }
