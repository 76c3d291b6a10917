// The engine's link check (see CMakeLists.txt): every unit of the engine is
// linked into this program, which does nothing.
int main()
{
    return 0;
}
