namespace orlith::py {
const char* glue_version() { return "0.1.0"; }
}  // namespace orlith::py
