// The package name of POST /api/update: the query variable "name" (at most
// 31 characters; missing, empty or longer gives "firmware"), which must be
// one path component and must not be the received archive's own name.
#pragma once

#include <string>

#include "mongoose.h"

constexpr const char* HTTP_UPDATE_DEFAULT_NAME = "firmware";
constexpr const char* HTTP_UPDATE_UPLOAD_NAME = "upload.tar";

typedef enum {
  HttpUpdateNameGiven,
  HttpUpdateNameDefault,
  HttpUpdateNameInvalid,
} HttpUpdateName;

HttpUpdateName http_update_name_parse(struct mg_str query, std::string* name);
