# PKCS#7 and SM2 signed data, SM2 signature checks, messages made by other
# software.
list(APPEND FORMATS_TEST_SOURCES pkcs7_message_test.cpp sm2_message_test.cpp signed_interop_test.cpp)
