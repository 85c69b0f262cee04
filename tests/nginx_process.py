"""nginx on loopback for the tests and the benchmarks.

- NginxProcess: one nginx process (one worker) of a configuration its
  subclass writes, serving files put under a temporary root, started and
  stopped as a context manager.
- TestCertificates: a certificate authority and the server certificates the
  TLS tests need (a good one for 127.0.0.1, one for another host name, an
  expired one, one from an authority nobody trusts), made with the `openssl`
  command in a temporary directory; no key is ever kept.
- TlsNginx: nginx with any number of HTTPS sites, each on its own
  127.0.0.1 port, with its own certificate, TLS versions, HTTP versions and
  keep-alive, serving the files under one root (an API path ending in "/" by
  the index.json beneath it). Its access log records, per request, the site,
  the HTTP version, the TLS version and cipher, and whether the TLS session
  was resumed.

The benchmarks' plain-HTTP nginx (benchmarks/harness.py) is an NginxProcess
too.
"""

from __future__ import annotations

import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Sequence


def nginx_binary() -> str | None:
    found = shutil.which("nginx")
    if found:
        return found
    return "/usr/sbin/nginx" if Path("/usr/sbin/nginx").exists() else None


def missing_tools() -> str | None:
    """Why HTTPS cannot be served here, or None when it can."""
    if not shutil.which("openssl"):
        return "the openssl command is not installed"
    nginx = nginx_binary()
    if not nginx:
        return "nginx is not installed (scripts/setup.sh installs it where apt-get can)"
    built = subprocess.run([nginx, "-V"], capture_output=True, text=True).stderr
    for module in ("http_ssl_module", "http_v2_module"):
        if f"--with-{module}" not in built:
            return f"this nginx lacks {module}"
    return None


def _openssl(*args: str, cwd: Path) -> None:
    done = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {done.stderr.strip()}")


@dataclass(frozen=True)
class KeyPair:
    certificate: Path
    key: Path


class TestCertificates:
    """Certificates for 127.0.0.1 signed by a test authority (`ca_file` is
    what SSL_CERT_FILE points at), and the faulty ones."""

    __test__ = False  # not a test class, whatever its name

    def __init__(self, directory: Path) -> None:
        self.dir = directory
        self.dir.mkdir(parents=True, exist_ok=True)
        self.ca = self._authority("ca", "Kinovel Test CA")
        self.ca_file = self.ca.certificate
        self.good = self._server("good", self.ca, "IP:127.0.0.1,DNS:localhost", days=2)
        self.wrong_host = self._server("wrong-host", self.ca, "DNS:wrong-host.invalid", days=2)
        self.expired = self._server("expired", self.ca, "IP:127.0.0.1,DNS:localhost", days=-1)
        self.untrusted = self._server("untrusted", self._authority("other-ca", "Unknown Test CA"),
                                      "IP:127.0.0.1,DNS:localhost", days=2)

    def _new_key(self, name: str) -> Path:
        key = self.dir / f"{name}.key"
        _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key.name,
                 cwd=self.dir)
        return key

    def _authority(self, name: str, common_name: str) -> KeyPair:
        key = self._new_key(name)
        certificate = self.dir / f"{name}.crt"
        _openssl("req", "-x509", "-key", key.name, "-out", certificate.name, "-days", "2", "-subj", f"/CN={common_name}",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                 cwd=self.dir)
        return KeyPair(certificate, key)

    def _server(self, name: str, authority: KeyPair, alt_names: str, *, days: int) -> KeyPair:
        """`days` of -1 makes a certificate that expired a day ago."""
        key = self._new_key(name)
        request = self.dir / f"{name}.csr"
        _openssl("req", "-new", "-key", key.name, "-out", request.name, "-subj", f"/CN={name}", cwd=self.dir)
        extensions = self.dir / f"{name}.ext"
        extensions.write_text(f"subjectAltName={alt_names}\nextendedKeyUsage=serverAuth\n"
                              "basicConstraints=critical,CA:FALSE\n")
        certificate = self.dir / f"{name}.crt"
        _openssl("x509", "-req", "-in", request.name, "-CA", str(authority.certificate), "-CAkey", str(authority.key),
                 "-CAcreateserial", "-days", str(days), "-extfile", extensions.name, "-out", certificate.name,
                 cwd=self.dir)
        return KeyPair(certificate, key)


CONF = """\
daemon off;
master_process on;
worker_processes 1;
{user}
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;

events {{
    worker_connections 1024;
}}

http {{
{http}
    default_type application/json;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 300s;
    open_file_cache max=10000 inactive=600s;
    open_file_cache_valid 1s;
    etag off;
    server_tokens off;
    client_body_temp_path {dir}/tmp/body;
    proxy_temp_path {dir}/tmp/proxy;
    fastcgi_temp_path {dir}/tmp/fastcgi;
    uwsgi_temp_path {dir}/tmp/uwsgi;
    scgi_temp_path {dir}/tmp/scgi;

{servers}
}}
"""


class NginxProcess:
    """nginx running a configuration that a subclass writes (_assign_ports,
    _config, _wait_ready), from a temporary directory with a `root` for
    content and `tmp` for its temporary files. `wrap` may put a command in
    front of nginx's (CPU pinning in the benchmarks)."""

    def __init__(self, prefix: str, *, wrap: Callable[[list[str]], list[str]] = lambda c: c) -> None:
        self.wrap = wrap
        self.dir = Path(tempfile.mkdtemp(prefix=prefix))
        self.root = self.dir / "root"
        self.root.mkdir()
        (self.dir / "tmp").mkdir()
        self.process: subprocess.Popen | None = None

    # Content
    def file_for(self, path: str) -> Path:
        """An API path ending in "/" is served from the index.json beneath it."""
        relative = path.lstrip("/")
        if path.endswith("/"):
            relative += "index.json"
        return self.root / relative

    def put(self, path: str, body: bytes | str) -> int:
        target = self.file_for(path)
        target.parent.mkdir(parents=True, exist_ok=True)
        data = body.encode() if isinstance(body, str) else body
        partial = target.with_name(target.name + ".partial")
        partial.write_bytes(data)
        partial.replace(target)  # a new file, never one nginx holds open
        return len(data)

    def put_json(self, path: str, value: Any) -> int:
        return self.put(path, json.dumps(value, separators=(",", ":")))

    def configuration(self, *, http: str, servers: str) -> str:
        """nginx.conf: one worker, quick static files, the subclass's own
        settings of the http block and its server blocks."""
        return CONF.format(user=user_line(), dir=self.dir, http=http, servers=servers)

    # What a subclass provides
    def _assign_ports(self) -> None:
        raise NotImplementedError

    def _config(self) -> str:
        raise NotImplementedError

    def _wait_ready(self) -> bool:
        raise NotImplementedError

    # Lifecycle
    def start(self) -> "NginxProcess":
        nginx = nginx_binary()
        if not nginx:
            raise RuntimeError("nginx is not installed")
        last_error = ""
        for _ in range(5):  # another process may take a free port first
            self._assign_ports()
            conf = self.dir / "nginx.conf"
            conf.write_text(self._config())
            command = self.wrap([nginx, "-p", str(self.dir), "-e", str(self.dir / "error.log"), "-c", str(conf)])
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.PIPE)
            if self._wait_ready():
                return self
            self.process.kill()
            _, stderr = self.process.communicate()
            last_error = stderr.decode(errors="replace").strip()
        raise RuntimeError(f"nginx did not start: {last_error}")

    def stop(self) -> None:
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def user_line() -> str:
    """nginx run by root serves as root (its default user may not exist)."""
    return "user root;" if os.geteuid() == 0 else ""


@dataclass
class Site:
    """One server block. `protocols` are nginx's ssl_protocols names;
    `legacy` lowers OpenSSL's security level so that TLS 1.0/1.1 can be served
    at all; `keepalive` False closes every connection after one answer."""

    name: str
    pair: KeyPair
    http2: bool = True
    protocols: Sequence[str] = ("TLSv1.2", "TLSv1.3")
    legacy: bool = False
    keepalive: bool = True
    port: int = field(default=0, init=False)


LOG_FORMAT = ('escape=json \'{"site":"$server_port","protocol":"$server_protocol","tls":"$ssl_protocol",'
              '"cipher":"$ssl_cipher","reused":"$ssl_session_reused","status":"$status","uri":"$request_uri"}\'')

SERVER = """\
    server {{
        listen 127.0.0.1:{port} ssl{http2};
        ssl_certificate {certificate};
        ssl_certificate_key {key};
        ssl_protocols {protocols};
        {ciphers}
        keepalive_requests {keepalive_requests};
        root {root};
        location / {{
            try_files $uri ${{uri}}index.json =404;
        }}
    }}
"""


def free_ports(count: int) -> list[int]:
    sockets = [socket.socket() for _ in range(count)]
    try:
        for probe in sockets:
            probe.bind(("127.0.0.1", 0))
        return [probe.getsockname()[1] for probe in sockets]
    finally:
        for probe in sockets:
            probe.close()


class TlsNginx(NginxProcess):
    """nginx with the given HTTPS sites; use as a context manager."""

    def __init__(self, sites: Sequence[Site], *, wrap: Callable[[list[str]], list[str]] = lambda c: c) -> None:
        super().__init__("kinovel-tls-nginx-", wrap=wrap)
        self.sites = {site.name: site for site in sites}

    # URLs
    def origin(self, site: str) -> str:
        return f"https://127.0.0.1:{self.sites[site].port}"

    def base_url(self, site: str) -> str:
        return self.origin(site) + "/api/v2"

    # The access log
    def requests(self, site: str | None = None) -> list[dict[str, str]]:
        """Every request logged so far, or those of one site."""
        log = self.dir / "access.log"
        entries = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
        if site is None:
            return entries
        port = str(self.sites[site].port)
        return [entry for entry in entries if entry["site"] == port]

    def clear_log(self) -> None:
        """Empties the log in place (nginx keeps the file open)."""
        with open(self.dir / "access.log", "w"):
            pass

    # Lifecycle
    def _assign_ports(self) -> None:
        for site, port in zip(self.sites.values(), free_ports(len(self.sites))):
            site.port = port

    def _config(self) -> str:
        servers = [SERVER.format(
            port=site.port, http2=" http2" if site.http2 else "", certificate=site.pair.certificate,
            key=site.pair.key, protocols=" ".join(site.protocols),
            ciphers="ssl_ciphers DEFAULT:@SECLEVEL=0;" if site.legacy else "",
            keepalive_requests=10000000 if site.keepalive else 1, root=self.root) for site in self.sites.values()]
        http = (f"    log_format kinovel {LOG_FORMAT};\n    access_log {self.dir}/access.log kinovel;\n"
                "    ssl_session_cache shared:tls:4m;\n    ssl_session_timeout 10m;\n    ssl_session_tickets on;")
        return self.configuration(http=http, servers="\n".join(servers))

    def _wait_ready(self) -> bool:
        """Every site accepts TCP connections (nginx opens all at once)."""
        deadline = time.monotonic() + 10
        pending = list(self.sites.values())
        while pending and time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", pending[0].port), timeout=1):
                    pending.pop(0)
            except OSError:
                time.sleep(0.05)
        return not pending

    def start(self) -> "TlsNginx":
        super().start()
        self.clear_log()
        return self

    def handshake(self, site: str, version: ssl.TLSVersion, ca_file: Path) -> str | None:
        """The TLS version a client limited to `version` gets from `site`
        (checked with Python's ssl module), or None when refused."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(ca_file)
        context.check_hostname = False
        try:
            with warnings.catch_warnings():  # the old versions are deprecated: the point here
                warnings.simplefilter("ignore", DeprecationWarning)
                context.minimum_version = context.maximum_version = version
            context.set_ciphers("DEFAULT:@SECLEVEL=0")
            with socket.create_connection(("127.0.0.1", self.sites[site].port), timeout=5) as raw:
                with context.wrap_socket(raw) as tls:
                    return tls.version()
        except (ssl.SSLError, OSError, ValueError):
            return None
