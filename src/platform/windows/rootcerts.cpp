#include "platform/rootcerts.h"

#include <windows.h>
#include <wincrypt.h>

namespace companion::platform {

std::vector<Bytes> systemRootCertificates() {
  std::vector<Bytes> out;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return out;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c;
       c = CertEnumCertificatesInStore(store, c)) {
    if (c->dwCertEncodingType & X509_ASN_ENCODING)
      out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return out;
}

}  // namespace companion::platform
