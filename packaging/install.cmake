# What `cmake --install` (and `make install`) puts under the prefix, FreeBSD's
# layout: sbin/quillfen-oci and bin/quillfen-audit (installed by their own
# directories), the manual pages, the rc.d script and the sample
# configuration. packaging/freebsd/pkg-plist lists the same files; the
# packaging test holds the two together.
option(QUILLFEN_INSTALL_RC_SCRIPT
       "install etc/rc.d/quillfen_oci (the FreeBSD port turns this off: USE_RC_SUBR installs it)"
       ON)

install(FILES man/quillfen-oci.8 man/quillfen-audit.8 DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")

# The rc.d script and the sample name installed paths, so %%PREFIX%% in them
# becomes the prefix of the install being run (which `cmake --install
# --prefix` may change after configuring), as the port's SUB_LIST does.
function(quillfen_install_prefixed src dir name type)
  install(CODE "
    set(quillfen_src \"${PROJECT_SOURCE_DIR}/${src}\")
    set(quillfen_dir \"${dir}\")
    set(quillfen_name \"${name}\")
    set(quillfen_type \"${type}\")
    set(quillfen_work \"${PROJECT_BINARY_DIR}/packaging\")
    include(\"${PROJECT_SOURCE_DIR}/packaging/install_prefixed.cmake\")")
endfunction()

if(QUILLFEN_INSTALL_RC_SCRIPT)
  quillfen_install_prefixed(packaging/freebsd/files/quillfen_oci.in
                            "${CMAKE_INSTALL_SYSCONFDIR}/rc.d" quillfen_oci PROGRAMS)
endif()
quillfen_install_prefixed(packaging/oci.json.sample.in
                          "${CMAKE_INSTALL_SYSCONFDIR}/quillfen" oci.json.sample FILES)
