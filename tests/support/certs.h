// Test certificates: a throw-away CA and leaf certificates signed by it, written as PEM files
// into a temporary directory (generated with the openssl command line tool).
#pragma once

#include <string>
#include <vector>

namespace ostrel::testing {

struct TestCA {
  std::string dir;       // temporary directory holding every file below
  std::string ca_cert;   // PEM of the CA certificate
  std::string ca_key;
};

struct TestCert {
  std::string cert;  // PEM file paths
  std::string key;
};

// Creates a new CA in a fresh temporary directory.
TestCA makeTestCA(const std::string& name = "ostrel test ca");

// A leaf certificate for the given subject alternative names, e.g. {"DNS:localhost",
// "IP:127.0.0.1", "IP:::1"}, signed by ca. client=true makes a client-auth certificate.
TestCert makeTestCert(const TestCA& ca, const std::string& name,
                      const std::vector<std::string>& sans, bool client = false);

// A temporary directory removed by the caller (or left for the OS to clean).
std::string makeTempDir(const std::string& prefix = "ostrel-test");

}  // namespace ostrel::testing
