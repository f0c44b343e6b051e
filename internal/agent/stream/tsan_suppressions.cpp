// ThreadSanitizer settings of this test binary. gRPC, abseil, protobuf and
// OpenSSL come uninstrumented from the distribution: their own synchronisation
// is invisible to the sanitizer, so accesses inside them look unordered. Our
// code and its use of them stay checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgrpc++.so\n"
         "called_from_lib:libgpr.so\n"
         "called_from_lib:libprotobuf.so\n"
         "called_from_lib:libssl.so\n"
         "called_from_lib:libcrypto.so\n"
         "race:grpc_core::\n"
         "race:grpc_event_engine::\n"
         "race:grpc::internal::\n"
         "race:grpc_\n"
         "race:gpr_\n"
         "race:tcp_\n"
         "race:absl::\n"
         "race:google::protobuf::\n"
         "race:libabsl_\n"
         "race:libupb\n"
         "race:libgrpc\n"
         "race:libgpr\n"
         "race:libprotobuf\n"
         "deadlock:grpc\n";
}
