// Stands in for an AppImage: appends its argument vector and the file it runs from to $STUB_RECORD.
#include <fstream>
#include <unistd.h>
#include <sys/stat.h>

int main(int argc, char** argv) {
    const char* record = std::getenv("STUB_RECORD");
    if (!record) return 2;
    struct stat self {};
    ::stat("/proc/self/exe", &self);
    std::ofstream out(record, std::ios::app);
    out << "inode=" << self.st_ino << "\n";
    for (int i = 0; i < argc; ++i) out << "argv[" << i << "]=" << argv[i] << "\n";
    return 0;
}
