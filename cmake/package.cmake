# make package: a Debian package of everything `make install` installs, made
# by CPack under /usr.  Its run-time dependencies come from dpkg-shlibdeps
# (dpkg-dev) over the two programs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME partkit)
set(CPACK_PACKAGE_VENDOR "partkit developers")
set(CPACK_PACKAGE_CONTACT "partkit developers <partkit@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "check partition images: block hashes and RSA signatures")
set(CPACK_PACKAGE_DESCRIPTION
    "blockverify checks every block of a sectioned partition image against the
hash stored in the image's own header; sigverify checks the RSA signature over
the image's exclusion and hash tables with a PEM public key or with the keys of
the kernel keyring VSF_PARTITION_KEYS.  The package also holds the static
library libpartkit.a with its C headers, a pkg-config file and a CMake package
for programs built on it, and the manual pages blockverify(1), sigverify(1)
and partkit(3).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Building programs on the library needs the dependencies' headers and
# pkg-config files.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS
    "pkg-config, libssl-dev (>= 3.0), libb2-dev, libkeyutils-dev, uuid-dev")
set(CPACK_STRIP_FILES ON)
include(CPack)
