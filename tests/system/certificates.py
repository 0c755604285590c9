"""Throwaway certificate authorities and the certificates that the connection tests
need, made with the openssl command in a folder of the test's own."""
import pathlib
import subprocess

VALID_DAYS = 2
# The curve of every key: quick to make, and taken by both the driver and FerretDB.
KEY_OPTIONS = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1")


def openssl(*args):
    subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True)


class Certificate:
    """A certificate and its key in files of their own (as FerretDB takes them), and
    both in one file (as the driver's tlsCertificateKeyFile takes them)."""

    def __init__(self, folder, name):
        self.cert = folder / f"{name}.crt"
        self.key = folder / f"{name}.key"
        self.combined = folder / f"{name}.pem"


class Authority:
    """A certificate authority of its own, valid for two days."""

    def __init__(self, folder, name):
        self.folder = pathlib.Path(folder)
        self.name = name
        self.cert = self.folder / f"{name}.crt"
        self.key = self.folder / f"{name}.key"
        openssl("req", "-x509", *KEY_OPTIONS, "-nodes", "-keyout", self.key, "-out", self.cert,
                "-days", VALID_DAYS, "-subj", f"/CN={name}")

    def issue(self, name, hosts=(), addresses=(), days=VALID_DAYS, password=None):
        """A certificate signed by this authority for the DNS names `hosts` and the IP
        addresses `addresses`, valid from now for `days` (a negative count: expired
        that many days ago); its key encrypted with `password` when given."""
        made = Certificate(self.folder, name)
        request = self.folder / f"{name}.csr"
        names = [f"DNS:{host}" for host in hosts] + [f"IP:{address}" for address in addresses]
        extension = ("-addext", f"subjectAltName={','.join(names)}") if names else ()
        openssl("req", *KEY_OPTIONS, "-nodes", "-keyout", made.key, "-out", request, "-subj", f"/CN={name}",
                *extension)
        openssl("x509", "-req", "-in", request, "-CA", self.cert, "-CAkey", self.key, "-CAcreateserial",
                "-copy_extensions", "copy", "-days", days, "-out", made.cert)
        if password is not None:
            encrypted = self.folder / f"{name}.key.encrypted"
            openssl("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", made.key, "-out", encrypted,
                    "-passout", f"pass:{password}")
            encrypted.replace(made.key)
        made.combined.write_bytes(made.cert.read_bytes() + made.key.read_bytes())
        return made
