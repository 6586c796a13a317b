// Entry point of dravenor; the command line and the front ends grow here.
int main() {
    return 0;
}
