// Rust's std::process::Command::output() capturing "head -c N /dev/zero"
// ("out"), or N bytes on each of standard output and error ("both"):
// the peer of bench/capture_ours.cc, built by bench/capture_bench.sh where
// rustc is installed. Exits with 0 when every byte arrived.
use std::process::Command;

fn main() {
    let args: Vec<String> = std::env::args().collect();
    let want: usize = args[2].parse().unwrap();
    let output = if args[1] == "both" {
        let line = format!("head -c {0} /dev/zero & head -c {0} /dev/zero >&2; wait", args[2]);
        Command::new("sh").args(["-c", &line]).output().unwrap()
    } else {
        Command::new("head").args(["-c", &args[2], "/dev/zero"]).output().unwrap()
    };
    let both = args[1] == "both";
    let ok = output.status.success()
        && output.stdout.len() == want
        && (!both || output.stderr.len() == want);
    std::process::exit(if ok { 0 } else { 1 });
}
