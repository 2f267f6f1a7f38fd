# Build-time data embedded into the core library. Each file becomes a std::string_view
# `ternivaldo::embedded::<symbol>` holding its exact bytes; consumers declare it extern.
set(TERNIVALDO_EMBED_DIR ${PROJECT_BINARY_DIR}/generated/embedded)

function(ternivaldo_embed symbol source)
  set(out ${TERNIVALDO_EMBED_DIR}/${symbol}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DSYMBOL=${symbol} -DINPUT=${source} -DOUTPUT=${out}
            -P ${PROJECT_SOURCE_DIR}/core/embed_file.cmake
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/core/embed_file.cmake
    COMMENT "Embedding ${source}" VERBATIM)
  target_sources(ternivaldo_core PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()

ternivaldo_embed(kBuiltinCatalogJson ${PROJECT_SOURCE_DIR}/core/runtime/catalog.json)

# The roots outbound TLS trusts: Debian's bundle as it stood at build time, never the store
# of the machine the program runs on.
set(TERNIVALDO_CA_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH "PEM roots embedded for outbound TLS")
ternivaldo_embed(kCaBundlePem ${TERNIVALDO_CA_BUNDLE})

# The self-update scripts, filled in by the installer step.
ternivaldo_embed(kWindowsUpdateScript ${PROJECT_SOURCE_DIR}/core/updater/scripts/windows_update.cmd)
ternivaldo_embed(kMacosUpdateScript ${PROJECT_SOURCE_DIR}/core/updater/scripts/macos_update.sh)
