// Settings: where an Elasticsearch node is and how to reach it, as a deployment configures it.
// A plain value; the client (client.h) is built from it. Kept apart from the client so that
// configuration records can hold it without the client's JSON headers.
#pragma once

#include <string>

namespace zolvex::elasticsearch {

struct Settings {
  std::string address;  // base URL: scheme, host, port
  std::string username;
  std::string password;
  std::string ca_path;
  std::string cert_fingerprint;  // hexadecimal SHA-256 of the server's certificate
};

}  // namespace zolvex::elasticsearch
