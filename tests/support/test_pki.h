#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace pelmo::test {

/// Certificates made at test time with the openssl command line: a test CA, a server
/// certificate it signs for 127.0.0.1, one it signs for another host name, and an unrelated CA.
struct TestPki {
  std::filesystem::path dir;
  [[nodiscard]] std::string caCert() const { return (dir / "ca.pem").string(); }
  [[nodiscard]] std::string otherCaCert() const { return (dir / "other-ca.pem").string(); }
  [[nodiscard]] std::string serverCert() const { return (dir / "server.pem").string(); }
  [[nodiscard]] std::string serverKey() const { return (dir / "server.key").string(); }
  [[nodiscard]] std::string wrongHostCert() const { return (dir / "wrong-host.pem").string(); }
  [[nodiscard]] std::string wrongHostKey() const { return (dir / "wrong-host.key").string(); }
};

/// Writes the test PKI into `dir` (a fresh temporary folder); false when openssl fails.
inline bool MakeTestPki(const std::filesystem::path& dir, TestPki& out) {
  out.dir = dir;
  const std::string d = "'" + dir.string() + "'";
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string quiet = " 2>/dev/null";
  const auto run = [](const std::string& cmd) { return std::system(cmd.c_str()) == 0; };
  const auto makeCa = [&](const std::string& name) {
    return run("openssl req -x509" + key + " -days 2 -subj '/CN=Pelmo Test " + name + "' -keyout " + d + "/" +
               name + ".key -out " + d + "/" + name + ".pem -addext basicConstraints=critical,CA:TRUE" +
               " -addext keyUsage=critical,keyCertSign,cRLSign" + quiet);
  };
  const auto makeLeaf = [&](const std::string& name, const std::string& san) {
    return run("openssl req" + key + " -subj '/CN=" + name + "' -keyout " + d + "/" + name + ".key -out " + d +
               "/" + name + ".csr" + quiet) &&
           run("printf 'subjectAltName=" + san + "\\nextendedKeyUsage=serverAuth\\n' > " + d + "/" + name + ".ext") &&
           run("openssl x509 -req -days 2 -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
               "/ca.key -CAcreateserial -extfile " + d + "/" + name + ".ext -out " + d + "/" + name + ".pem" + quiet);
  };
  return makeCa("ca") && makeCa("other-ca") && makeLeaf("server", "IP:127.0.0.1") &&
         makeLeaf("wrong-host", "DNS:elsewhere.invalid");
}

}  // namespace pelmo::test
