#!/usr/bin/env python3
"""Test mastheads and the certificates they are signed with, made with the openssl command line.

Nothing here belongs to any real organisation; every host lies under the reserved domain ".invalid".

  make_masthead.py pki OUTDIR
      A masthead PKI in OUTDIR (PEM; each .key beside its .pem; RSA 2048). Subjects carry
      O=Masthead Test Org unless said otherwise; "name" is the X.520 name attribute (2.5.4.41).
        root-sha256            self-signed, CN=Masthead Root, SHA-256
        root-sha384            self-signed, CN=Masthead Root 384, SHA-384
        stranger-root          self-signed, CN=Stranger Root (never trusted)
      Registrars (CA), issued by root-sha256 unless said otherwise:
        registrar-consumer     CN=Site Registration
        registrar-enterprise   CN=EnterpriseSite Registrar: Test
        registrar-action       CN=ActionSite Registrar: Test
        registrar-repository   CN=Deployment Repository Site Registrar: Test
        registrar-action-384   CN=ActionSite Registrar: Test 384, issued by root-sha384, SHA-384
        registrar-sha1         CN=ActionSite Registrar: Generation One, signed with SHA-1
        registrar-stranger     CN=ActionSite Registrar: Stranger, issued by stranger-root
      Site certificates (CA, so that they can issue operators), serial numbers from 0x1001:
        site-consumer          by registrar-consumer; names GatherURL:CONSUMER_URL, Sitename:Consumer
        site-enterprise        by registrar-enterprise; GatherURL:ENTERPRISE_URL, Sitename:Enterprise
        site-enterprise-serial0  the same with serial number 0
        site-action            by registrar-action; names Server:actions.example.invalid,
                               GatherURL:ACTION_URL, Sitename:ActionSite
        site-action-384        the same subject by registrar-action-384
        site-action-expired    valid 2020-01-01 to 2021-01-01, no client certificate version
        site-action-expired-versioned  the same with client certificate version 3 (1.3.6.1.4.1.47815.13)
        site-action-future     valid from 2090-01-01 (not yet valid)
        site-action-sha1       signed by registrar-action with SHA-1
        site-action-md5        signed by registrar-action with MD5
        site-action-sha1-gen   by registrar-sha1 (SHA-1), the site of the SHA-1 generation
        site-action-stranger   by registrar-stranger
        site-repository        by registrar-repository; GatherURL:REPOSITORY_URL, Sitename:Repository
      Operators (leaves, CA:FALSE), issued by a site certificate:
        operator-consumer      by site-consumer, CN=Consumer Operator (a chain of 4)
        operator-admin         by site-action, CN=Action Administrator, name Type:Administrator
        operator-plain         by site-action, CN=Action Operator, name Type:Operator
      Server signing certificates (leaves with the operators' key), issued by site-action:
        server-signing         CN=ServerSigningCertificate_0 (a chain of 4 that secure data accepts)
        server-signing-sha1    the same subject, signed with SHA-1
      The URLs: CONSUMER_URL http://consumer.example.invalid/cgi-bin/gather.exe?site=Consumer,
      ENTERPRISE_URL http://enterprise.example.invalid/cgi-bin/gather.exe?site=Enterprise,
      ACTION_URL http://actions.example.invalid:52311/cgi-bin/gather.exe?site=ActionSite,
      REPOSITORY_URL http://repository.example.invalid/cgi-bin/gather.exe?site=Repository.

  make_masthead.py cert --out BASE --issuer BASE [--self-signed] [--ca] [--o ORG] [--cn CN]
                   [--name VALUE]... [--serial HEX] [--md sha256] [--start YYYYMMDDHHMMSSZ]
                   [--end YYYYMMDDHHMMSSZ] [--client-version N] [--key FILE]
      One more certificate BASE.pem (and BASE.key unless --key names one) under the issuer BASE.pem/.key.

  make_masthead.py sign --cert PEM --key KEY [--chain PEM]... [--md sha256] [--micalg TEXT]
                   [--header "Name: value"]... [--operators FILE] [--description TEXT]
                   [--icon FILE] [--related-type TEXT | --no-related-type] [--content FILE]
                   [--lf] --out FILE
      A signed masthead: an S/MIME multipart/signed message (CR LF line ends) whose signed part is
      the multipart/related masthead with the given headers, an Operator-List part (the file's
      text), a description part and an icon part (image/x-bmp, Base64). --content signs the file's
      bytes instead of a masthead; --lf writes the message with LF line ends; --chain certificates
      travel in the signature. Run it with the working folder anywhere: paths are taken as given.

The operator list format: "version=2", then one line per operator,
":seq=1:cn=NAME:type=Operator:dbname=DB:actions=Enable:dbis=true:" ("%" and two hex digits escape).
"""

import argparse
import base64
import os
import subprocess
import sys
import tempfile

ORG = "Masthead Test Org"
URLS = {
    "consumer": "http://consumer.example.invalid/cgi-bin/gather.exe?site=Consumer",
    "enterprise": "http://enterprise.example.invalid/cgi-bin/gather.exe?site=Enterprise",
    "action": "http://actions.example.invalid:52311/cgi-bin/gather.exe?site=ActionSite",
    "repository": "http://repository.example.invalid/cgi-bin/gather.exe?site=Repository",
}
ARC = "1.3.6.1.4.1.47815"


def run(args, **kwargs):
    result = subprocess.run(args, capture_output=True, **kwargs)
    if result.returncode != 0:
        sys.stderr.write(result.stderr.decode(errors="replace"))
        raise SystemExit("openssl failed: " + " ".join(args))
    return result.stdout


def new_key(path):
    run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path])


def dn_config(o, cn, names, ou=None):
    lines = ["[ req ]", "prompt = no", "distinguished_name = dn", "string_mask = default", "[ dn ]"]
    if o:
        lines.append("O = " + o)
    if ou:
        lines.append("OU = " + ou)
    if cn:
        lines.append("CN = " + cn)
    for i, value in enumerate(names):
        lines.append("%d.name = %s" % (i, value))
    return "\n".join(lines) + "\n"


def issue(out, issuer=None, ca=False, o=ORG, cn=None, names=(), serial=None, md="sha256", start=None, end=None,
          client_version=None, key=None, ou=None):
    """Writes out.pem (and out.key when no key is given); issuer is a base path, None for self-signed."""
    key_path = key or out + ".key"
    if not key:
        new_key(key_path)
    with tempfile.TemporaryDirectory() as work:
        conf = os.path.join(work, "req.cnf")
        ext = ["basicConstraints = critical,CA:%s" % ("TRUE" if ca else "FALSE"),
               "keyUsage = critical,digitalSignature,nonRepudiation" + (",keyCertSign,cRLSign" if ca else ""),
               "subjectKeyIdentifier = hash"]
        if issuer:
            ext.append("authorityKeyIdentifier = keyid:always")
        if client_version is not None:
            ext.append("%s.13 = ASN1:INTEGER:%d" % (ARC, client_version))
        with open(conf, "w") as f:
            f.write(dn_config(o, cn, list(names), ou))
            f.write("[ v3_this ]\n" + "\n".join(ext) + "\n")
        if not issuer:
            run(["openssl", "req", "-new", "-x509", "-config", conf, "-extensions", "v3_this", "-key", key_path,
                 "-" + md, "-set_serial", "0x" + (serial or "01"), "-days", "7300", "-out", out + ".pem"])
            return
        csr = os.path.join(work, "req.csr")
        run(["openssl", "req", "-new", "-config", conf, "-key", key_path, "-out", csr])
        os.mkdir(os.path.join(work, "new"))
        open(os.path.join(work, "index.txt"), "w").close()
        with open(os.path.join(work, "index.txt.attr"), "w") as f:
            f.write("unique_subject = no\n")
        with open(os.path.join(work, "serial"), "w") as f:
            f.write((serial or "1001") + "\n")
        ca_conf = os.path.join(work, "ca.cnf")
        with open(ca_conf, "w") as f:
            f.write("\n".join([
                "[ ca ]", "default_ca = this_ca", "[ this_ca ]", "dir = " + work, "database = $dir/index.txt",
                "new_certs_dir = $dir/new", "serial = $dir/serial", "certificate = " + issuer + ".pem",
                "private_key = " + issuer + ".key", "default_md = " + md, "default_days = 3650",
                "policy = policy_anything", "email_in_dn = no", "copy_extensions = none", "unique_subject = no",
                "string_mask = default", "[ policy_anything ]", "organizationName = optional",
                "organizationalUnitName = optional", "commonName = optional", "name = optional",
                "[ v3_this ]"] + ext) + "\n")
        args = ["openssl", "ca", "-batch", "-notext", "-preserveDN", "-config", ca_conf, "-extensions", "v3_this",
                "-in", csr, "-out", out + ".pem"]
        if start:
            args += ["-startdate", start]
        if end:
            args += ["-enddate", end]
        run(args)


def make_pki(folder):
    os.makedirs(folder, exist_ok=True)
    p = lambda name: os.path.join(folder, name)  # noqa: E731
    # Key generation is most of the run time: all keys at once.
    ca_names = ["root-sha256", "root-sha384", "stranger-root", "registrar-consumer", "registrar-enterprise",
                "registrar-action", "registrar-repository", "registrar-action-384", "registrar-sha1",
                "registrar-stranger"]
    jobs = [subprocess.Popen(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                              p(name) + ".key"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for name in ca_names + ["site", "operator"]]
    if any(job.wait() != 0 for job in jobs):
        raise SystemExit("openssl genpkey failed")
    issue(p("root-sha256"), ca=True, cn="Masthead Root", key=p("root-sha256") + ".key")
    issue(p("root-sha384"), ca=True, cn="Masthead Root 384", md="sha384", key=p("root-sha384") + ".key")
    issue(p("stranger-root"), ca=True, o="Stranger Organisation", cn="Stranger Root", key=p("stranger-root") + ".key")
    for base, cn, issuer, md in [
        ("registrar-consumer", "Site Registration", "root-sha256", "sha256"),
        ("registrar-enterprise", "EnterpriseSite Registrar: Test", "root-sha256", "sha256"),
        ("registrar-action", "ActionSite Registrar: Test", "root-sha256", "sha256"),
        ("registrar-repository", "Deployment Repository Site Registrar: Test", "root-sha256", "sha256"),
        ("registrar-action-384", "ActionSite Registrar: Test 384", "root-sha384", "sha384"),
        ("registrar-sha1", "ActionSite Registrar: Generation One", "root-sha256", "sha1"),
        ("registrar-stranger", "ActionSite Registrar: Stranger", "stranger-root", "sha256"),
    ]:
        issue(p(base), p(issuer), ca=True, cn=cn, md=md, serial="02", key=p(base) + ".key")
    site_key = p("site.key")
    action_names = ["Server:actions.example.invalid", "GatherURL:" + URLS["action"], "Sitename:ActionSite"]
    sites = [
        ("site-consumer", "registrar-consumer", "Consumer Site", ["GatherURL:" + URLS["consumer"], "Sitename:Consumer"], {}),
        ("site-enterprise", "registrar-enterprise", "Enterprise Site",
         ["GatherURL:" + URLS["enterprise"], "Sitename:Enterprise"], {}),
        ("site-enterprise-serial0", "registrar-enterprise", "Enterprise Site",
         ["GatherURL:" + URLS["enterprise"], "Sitename:Enterprise"], {"serial": "00"}),
        ("site-action", "registrar-action", "Action Site", action_names, {}),
        ("site-action-384", "registrar-action-384", "Action Site", action_names, {"md": "sha384"}),
        ("site-action-expired", "registrar-action", "Action Site", action_names,
         {"start": "20200101000000Z", "end": "20210101000000Z"}),
        ("site-action-expired-versioned", "registrar-action", "Action Site", action_names,
         {"start": "20200101000000Z", "end": "20210101000000Z", "client_version": 3}),
        ("site-action-future", "registrar-action", "Action Site", action_names,
         {"start": "20900101000000Z", "end": "20950101000000Z"}),
        ("site-action-sha1", "registrar-action", "Action Site", action_names, {"md": "sha1"}),
        ("site-action-md5", "registrar-action", "Action Site", action_names, {"md": "md5"}),
        ("site-action-sha1-gen", "registrar-sha1", "Action Site", action_names, {"md": "sha1"}),
        ("site-action-stranger", "registrar-stranger", "Action Site", action_names, {}),
        ("site-repository", "registrar-repository", "Repository Site",
         ["GatherURL:" + URLS["repository"], "Sitename:Repository"], {}),
    ]
    for base, issuer, cn, names, extra in sites:
        issue(p(base), p(issuer), ca=True, cn=cn, names=names, key=site_key, **extra)
        with open(site_key, "rb") as src, open(p(base) + ".key", "wb") as dst:
            dst.write(src.read())
    operator_key = p("operator.key")
    for base, issuer, cn, names in [
        ("operator-consumer", "site-consumer", "Consumer Operator", []),
        ("operator-admin", "site-action", "Action Administrator", ["Type:Administrator"]),
        ("operator-plain", "site-action", "Action Operator", ["Type:Operator"]),
    ]:
        issue(p(base), p(issuer), cn=cn, names=names, key=operator_key, serial="5001")
        with open(operator_key, "rb") as src, open(p(base) + ".key", "wb") as dst:
            dst.write(src.read())
    for base, md in [("server-signing", "sha256"), ("server-signing-sha1", "sha1")]:
        issue(p(base), p("site-action"), o=None, cn="ServerSigningCertificate_0", md=md, key=operator_key,
              serial="6001")
        with open(operator_key, "rb") as src, open(p(base) + ".key", "wb") as dst:
            dst.write(src.read())


def masthead_content(args):
    if args.content:
        with open(args.content, "rb") as f:
            return f.read()
    boundary = b"MASTHEAD-PARTS-7c1d"
    ctype = b"Content-Type: multipart/related; boundary=\"" + boundary + b"\""
    if not args.no_related_type:
        ctype += b"; type=\"" + args.related_type.encode() + b"\""
    lines = [ctype] + [h.encode() for h in args.header] + [b""]
    parts = []
    if args.operators is not None:
        with open(args.operators, "rb") as f:
            body = f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        parts.append(b"Content-Type: text/plain; charset=UTF-8\r\nContent-ID: Operator-List\r\n\r\n" + body.rstrip(b"\r\n")
                     + b"\r\n")
    if args.description is not None:
        parts.append(b"Content-Type: text/plain; charset=UTF-8\r\n\r\n" + args.description.encode())
    if args.icon:
        with open(args.icon, "rb") as f:
            data = base64.encodebytes(f.read()).replace(b"\n", b"\r\n")
        parts.append(b"Content-Type: image/x-bmp\r\nContent-Transfer-Encoding: base64\r\n\r\n" + data.rstrip(b"\r\n"))
    body = b""
    for part in parts:
        body += b"--" + boundary + b"\r\n" + part + b"\r\n"
    body += b"--" + boundary + b"--\r\n"
    return b"\r\n".join(lines) + b"\r\n" + body


def sign(args):
    content = masthead_content(args)
    with tempfile.TemporaryDirectory() as work:
        content_path = os.path.join(work, "content")
        with open(content_path, "wb") as f:
            f.write(content)
        command = ["openssl", "cms", "-sign", "-binary", "-in", content_path, "-signer", args.cert, "-inkey", args.key,
                   "-md", args.md, "-outform", "DER", "-nosmimecap"]
        if args.chain:
            chain_path = os.path.join(work, "chain.pem")
            with open(chain_path, "wb") as f:
                for c in args.chain:
                    with open(c, "rb") as g:
                        f.write(g.read())
            command += ["-certfile", chain_path]
        der = run(command)
    micalg = args.micalg if args.micalg is not None else args.md.lower().replace("sha", "sha-")
    sig = base64.encodebytes(der)
    b = b"----MASTHEADSIGNED0123456789ABCDEF"
    message = (b"MIME-Version: 1.0\r\nContent-Type: multipart/signed; protocol=\"application/x-pkcs7-signature\"; "
               b"micalg=\"" + micalg.encode() + b"\"; boundary=\"" + b + b"\"\r\n\r\n"
               b"This is an S/MIME signed message\r\n\r\n--" + b + b"\r\n" + content + b"\r\n--" + b + b"\r\n"
               b"Content-Type: application/x-pkcs7-signature; name=\"smime.p7s\"\r\n"
               b"Content-Transfer-Encoding: base64\r\n"
               b"Content-Disposition: attachment; filename=\"smime.p7s\"\r\n\r\n" + sig + b"\r\n--" + b + b"--\r\n")
    if args.lf:
        message = message.replace(b"\r\n", b"\n")
    with open(args.out, "wb") as f:
        f.write(message)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    pki = sub.add_parser("pki")
    pki.add_argument("folder")
    cert = sub.add_parser("cert")
    cert.add_argument("--out", required=True)
    cert.add_argument("--issuer")
    cert.add_argument("--self-signed", action="store_true")
    cert.add_argument("--ca", action="store_true")
    cert.add_argument("--o", default=ORG)
    cert.add_argument("--cn")
    cert.add_argument("--name", action="append", default=[])
    cert.add_argument("--serial")
    cert.add_argument("--md", default="sha256")
    cert.add_argument("--start")
    cert.add_argument("--end")
    cert.add_argument("--client-version", type=int)
    cert.add_argument("--key")
    s = sub.add_parser("sign")
    s.add_argument("--cert", required=True)
    s.add_argument("--key", required=True)
    s.add_argument("--chain", action="append", default=[])
    s.add_argument("--md", default="sha256")
    s.add_argument("--micalg")
    s.add_argument("--header", action="append", default=[])
    s.add_argument("--operators")
    s.add_argument("--description")
    s.add_argument("--icon")
    s.add_argument("--related-type", default="Application/x-Tovrel-Site-Masthead")
    s.add_argument("--no-related-type", action="store_true")
    s.add_argument("--content")
    s.add_argument("--lf", action="store_true")
    s.add_argument("--out", required=True)
    args = parser.parse_args()
    if args.command == "pki":
        make_pki(args.folder)
    elif args.command == "cert":
        if not args.issuer and not args.self_signed:
            parser.error("cert needs --issuer or --self-signed")
        issue(args.out, None if args.self_signed else args.issuer, ca=args.ca, o=args.o, cn=args.cn, names=args.name,
              serial=args.serial, md=args.md, start=args.start, end=args.end, client_version=args.client_version,
              key=args.key)
    else:
        sign(args)


if __name__ == "__main__":
    main()
