/*
 * Creates throw-away certificates for tests by running the openssl command line tool. makeTestCA
 * makes a fresh temporary directory holding a self-signed P-256 CA that is valid for two days.
 * makeTestCert writes a leaf key, request, extension file and certificate into that same
 * directory, signed with the CA key. Every openssl run goes through sh, so any failure becomes an
 * exception.
 */
#include "support/certs.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace ostrel::testing {

namespace {

// Output is discarded, and any nonzero status from system becomes a runtime_error that carries the
// command without the redirection.
void sh(const std::string& cmd) {
  std::string full = cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

}  // namespace

std::string makeTempDir(const std::string& prefix) {
  std::string tmpl = fmt::format("/tmp/{}-XXXXXX", prefix);
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

TestCA makeTestCA(const std::string& name) {
  TestCA ca;
  ca.dir = makeTempDir("ostrel-ca");
  ca.ca_cert = ca.dir + "/ca.pem";
  ca.ca_key = ca.dir + "/ca.key";
  sh(fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj '/CN={}' -keyout {} -out {} -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign",
      name, ca.ca_key, ca.ca_cert));
  return ca;
}

TestCert makeTestCert(const TestCA& ca, const std::string& name,
                      const std::vector<std::string>& sans, bool client) {
  TestCert c;
  std::string base = ca.dir + "/" + name;
  c.cert = base + ".pem";
  c.key = base + ".key";
  std::string ext = base + ".ext";
  {
    std::ofstream f(ext);
    f << "basicConstraints=CA:FALSE\n";
    f << "keyUsage=critical,digitalSignature,keyEncipherment\n";
    f << "extendedKeyUsage=" << (client ? "clientAuth" : "serverAuth") << "\n";
    if (!sans.empty()) {
      f << "subjectAltName=";
      for (size_t i = 0; i < sans.size(); i++) f << (i ? "," : "") << sans[i];
      f << "\n";
    }
  }
  sh(fmt::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                 "-subj '/CN={}' -keyout {} -out {}.csr",
                 name, c.key, base));
  sh(fmt::format("openssl x509 -req -in {0}.csr -CA {1} -CAkey {2} -CAcreateserial -days 2 "
                 "-extfile {3} -out {4}",
                 base, ca.ca_cert, ca.ca_key, ext, c.cert));
  return c;
}

}  // namespace ostrel::testing
