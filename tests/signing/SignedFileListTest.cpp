/*
 * Checks that reading a signed file list needs a signature the policy accepts. A stranger-signed
 * or unsigned list is refused and leaves the list empty; the unchecked reader ignores signatures.
 */
#include <gtest/gtest.h>

#include <string>

#include "SignatureTestSupport.h"
#include "content/FileListReader.h"
#include "signing/PKCS7Verify.h"

namespace {

// One-entry list, Version 7, with entry f; it is also the exact content that gets signed.
std::string ListMessage() {
  return "Content-Type: multipart/x-directory2; boundary=\"B\"\r\nVersion: 7\r\n\r\n--B\r\n"
         "Content-Type: text/plain\r\n\r\nURL: http://h/f\r\nName: f\r\nType: FILE\r\n"
         "Modified: 5 Mar 2024 14:03:22 GMT\r\n\r\n--B--\r\n";
}

// Signs the list with the given PKI signer using SHA-256 and wraps it as multipart/signed.
std::string SignedList(const std::string& signer) {
  const std::string content = ListMessage();
  PKCS7Ptr signature = SignDetached(content, {TestSigner{signer, "sha256"}});
  return AssembleSignedMessage(content, "sha-256", {PKCS7DER(signature.get())});
}

TEST(SignedFileListTest, EveryListNeedsAnAcceptedSignature) {
  TestPolicy policy({"root"});
  STDFileList list;
  ParseSignedFileListBytes(ViewRange(SignedList("signer")), 0, list, policy);
  ASSERT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.Version(), 7u);
  EXPECT_EQ(list.EntryAt(0).fileName.Str(), "f");

  // stranger chains to a foreign root, so the policy trusting root rejects it.
  STDFileList untouched;
  EXPECT_THROW(ParseSignedFileListBytes(ViewRange(SignedList("stranger")), 0, untouched, policy),
               NoAuthorizedSignature);
  EXPECT_EQ(untouched.Count(), 0u);
  EXPECT_ANY_THROW(ParseSignedFileListBytes(ViewRange(ListMessage()), 0, untouched, policy));  // not signed
  // Without a policy the same signed document is read without checking.
  STDFileList unchecked;
  ParseFileListBytes(ViewRange(SignedList("stranger")), 0, unchecked);
  EXPECT_EQ(unchecked.Count(), 1u);
}

}  // namespace
