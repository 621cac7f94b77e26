#pragma once

// The deployment's root certificates, as the admin field "SiteCertificate" (the deployment's site
// signing certificate with its issuers, PEM) names them: those of its certificates that are
// built-in roots, the SHA-384 ones first.

#include "signing/OpenSSLHandles.h"

class DatabaseConnection;

// The built-in roots among the certificates of "SiteCertificate"; NoSuchAdminFieldException when the
// field is missing, an empty stack when it names no built-in root.
X509StackPtr ReadDeploymentRootCertificates(DatabaseConnection& connection);

// The built-in roots of the stack in its order, those signed with SHA-384 first, then, when the
// process signs with SHA-256, those signed with SHA-256. Roots signed with any other digest are left
// out.
X509StackPtr SelectBuiltInRootCertificates(stack_st_X509* certificates);
