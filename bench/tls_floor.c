// The smallest program that does what every tunnel client must before it carries a byte: one
// verified TLS handshake with the relay through the system's shared OpenSSL. Its resident set
// is the floor under any client built on that library (the library's code and tables alone,
// mapped in whole 64 KiB page-cache folios), so bench/side_by_side.sh prints it beside the
// clients' own idle figures.
//
//   tls_floor HOST:PORT CA_FILE
// Prints "ready" once the handshake is done and the certificate checked, then holds the
// connection until it is stopped by a signal.
#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int fail(const char *what) {
  fprintf(stderr, "tls_floor: %s\n", what);
  ERR_print_errors_fp(stderr);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 3) return fail("usage: tls_floor HOST:PORT CA_FILE");
  char host[256];
  const char *colon = strrchr(argv[1], ':');
  if (!colon || (size_t)(colon - argv[1]) >= sizeof host) return fail("address is not HOST:PORT");
  memcpy(host, argv[1], colon - argv[1]);
  host[colon - argv[1]] = 0;

  struct addrinfo hints = {.ai_family = AF_UNSPEC, .ai_socktype = SOCK_STREAM}, *ai;
  if (getaddrinfo(host, colon + 1, &hints, &ai) != 0) return fail("cannot resolve the address");
  int fd = socket(ai->ai_family, ai->ai_socktype, 0);
  if (fd < 0 || connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) return fail("cannot connect");
  freeaddrinfo(ai);

  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx || SSL_CTX_load_verify_locations(ctx, argv[2], NULL) != 1) return fail("bad CA file");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  SSL *ssl = SSL_new(ctx);
  X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
  unsigned char ip[16];
  int is_ip = inet_pton(AF_INET, host, ip) == 1 || inet_pton(AF_INET6, host, ip) == 1;
  if (is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host) != 1
            : (SSL_set_tlsext_host_name(ssl, host) != 1 || SSL_set1_host(ssl, host) != 1))
    return fail("bad server name");
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) return fail("handshake failed");
  printf("ready %s\n", SSL_get_cipher(ssl));
  fflush(stdout);
  for (;;) pause();
}
