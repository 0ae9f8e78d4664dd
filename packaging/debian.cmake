# Run by CPack once the files are installed into its staging tree, before they are packed.
execute_process(
  COMMAND sh ${CPACK_KEYTICK_SOURCE_DIR}/packaging/debian_docs.sh
          ${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX} ${CPACK_PACKAGE_NAME}
          ${CPACK_PACKAGE_CONTACT}
  COMMAND_ERROR_IS_FATAL ANY)
