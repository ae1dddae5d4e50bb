// TLS is not offered yet: no connection turns it on, so these never run.
#include "mg_private.h"

long mg_tls_recv(mg_connection*, void*, size_t) { return MG_IO_ERR; }
long mg_tls_send(mg_connection*, const void*, size_t) { return MG_IO_ERR; }
size_t mg_tls_pending(const mg_connection*) { return 0; }
void mg_tls_free(mg_connection*) {}
void mg_tls_ctx_free(mg_mgr*) {}
