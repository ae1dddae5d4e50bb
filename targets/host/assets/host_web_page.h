// The simulator's web page, which a new card carries in the web server's
// folder: the files of www/ beside this header, built into the simulator as
// they are (embed_www.cmake), so the page's source stays plain HTML and JS.
#pragma once

#include <cstddef>
#include <span>

struct HostWebFile {
  const char* name;  // in the web folder, "index.html"
  const unsigned char* bytes;
  size_t size;
};

std::span<const HostWebFile> host_web_page_files();
