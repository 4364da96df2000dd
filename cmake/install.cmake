# The install folder (`cmake --install <build> --prefix DIR`), laid out as the shell runs it:
#
#   DIR/plovik-desktop                the shell
#   DIR/.plovik-install               marks DIR as Plovik's own: only such a folder takes updates
#   DIR/resources/framekiln           the render worker
#   DIR/resources/server/public/      the site files the worker reads (PLOVIK_PUBLIC_DIR)
#   DIR/resources/server/public/fonts the title fonts (PLOVIK_FONTS_DIR)
#
# The application server (resources/node, resources/server/server.js and its public/ folder with
# the fonts) is not built here: PLOVIK_SERVER_DIR names its built folder, installed as
# resources/server; without it the two folders the worker reads are made empty, to be filled by
# hand.
set(PLOVIK_SERVER_DIR "" CACHE PATH
    "The application server's built folder (server.js, public/ with fonts/), installed as resources/server")

if(TARGET plovik-desktop)
  install(TARGETS plovik-desktop RUNTIME DESTINATION .)
  file(WRITE ${PROJECT_BINARY_DIR}/plovik-install "")
  install(FILES ${PROJECT_BINARY_DIR}/plovik-install DESTINATION . RENAME .plovik-install)
endif()
if(TARGET framekiln)
  install(TARGETS framekiln RUNTIME DESTINATION resources)
endif()
if(PLOVIK_SERVER_DIR)
  install(DIRECTORY ${PLOVIK_SERVER_DIR}/ DESTINATION resources/server USE_SOURCE_PERMISSIONS)
endif()
install(DIRECTORY DESTINATION resources/server/public/fonts)
