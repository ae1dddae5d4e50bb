/*
 * Keeps a heap-allocated route list behind the opaque context pointer: the alloc function fills it
 * from a table, the two dispatchers cast it back, and the free function ends its life.
 */
#include "web_server/http_api/http_api_area.h"

void* http_api_area_alloc(const HttpHandler* rows, size_t count) {
  auto* list = new HttpHandlersList;
  http_handlers_add_table(list, rows, count);
  return list;
}

void http_api_area_free(void* context) {
  auto* list = static_cast<HttpHandlersList*>(context);
  // Row contexts go first, because deleting the list drops the pointers through which they are
  // reached here.
  for (const HttpHandlerInstance& instance : *list) {
    if (instance.context != nullptr && instance.handler->ctx_free != nullptr)
      instance.handler->ctx_free(instance.context);
  }
  delete list;
}

bool http_api_area_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void* context) {
  return http_handle_request(rest, static_cast<HttpHandlersList*>(context), c, hm);
}

bool http_api_area_hdr_callback(struct mg_str rest, mg_connection* c, mg_http_message* hm, void* context) {
  return http_handle_headers(rest, static_cast<HttpHandlersList*>(context), c, hm);
}
