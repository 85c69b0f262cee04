#pragma once
// What becomes of the TLS sessions of the SDK's connections: they stay
// resumable whatever becomes of their connection, and stay in memory.
//
// libcurl keeps, per share handle, the TLS session of each connection it made
// and offers it to the next connection to the same server. It keeps the very
// session object its connection uses, and OpenSSL marks a connection's
// session as not resumable when that connection ends badly, which includes a
// server closing it without a close_notify: nginx does so whenever it ends an
// HTTP/2 connection. Every following connection then paid for a full
// handshake. Here libcurl is handed a copy of each session instead, which no
// connection ever uses: what happens to a connection leaves the copy alone.
//
// Sessions live in libcurl's cache of the thread's share handle and go with
// it. Nothing of them is ever written out: libcurl's own key log
// (SSLKEYLOGFILE, a debugging aid of its command line) is switched off.

#include <curl/curl.h>

namespace kinovel {

// True when the libcurl in use runs on the OpenSSL this library is linked
// with, the only case where its TLS contexts can be touched here.
bool tls_sessions_supported();

// Has every TLS connection `easy` makes hand libcurl's session cache copies
// of its sessions and log no keys; without OpenSSL under libcurl, leaves
// libcurl's own ways.
void keep_tls_sessions(CURL* easy);

}  // namespace kinovel
