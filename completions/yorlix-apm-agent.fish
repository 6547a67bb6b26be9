# fish completion for yorlix-apm-agent
#
# The program takes every option with one dash or two (-l offers the
# two-dash form, -o the one-dash form), and a value either as the next word
# or after "=". It takes no arguments besides the options, so no files are
# offered unless an option wants one.

complete -c yorlix-apm-agent -f

complete -c yorlix-apm-agent -l gateway -o gateway -x -d 'Gateway collector address, host or IP with optional port'
complete -c yorlix-apm-agent -l ou -o ou -x -d 'Organisational unit, usually a UUID'
complete -c yorlix-apm-agent -l cluster-name -o cluster-name -x -d 'Cluster name stamped on all telemetry'
complete -c yorlix-apm-agent -l kubeconfig -o kubeconfig -r -F -d 'Kubeconfig file for kubectl'
complete -c yorlix-apm-agent -l token -o token -x -d 'Gateway bearer token'
complete -c yorlix-apm-agent -l api-key-id -o api-key-id -x -d 'API key ID exchanged for the gateway token'
complete -c yorlix-apm-agent -l api-key-secret -o api-key-secret -x -d 'API key secret exchanged for the gateway token'
complete -c yorlix-apm-agent -l version -o version -d 'Print the version and exit'
complete -c yorlix-apm-agent -s h -l help -o help -d 'List the options'

# fish lists options only once a dash is typed. Only options mean anything to
# the program, so an empty word gets them too, as in bash and zsh, unless it
# is the value of the option before it.
function __yorlix_apm_agent_wants_option
    test -z (commandline -ct); or return 1
    set -l previous (commandline -opc)[-1]
    not string match -qr -- '^--?(gateway|ou|cluster-name|kubeconfig|token|api-key-id|api-key-secret)$' $previous
end
complete -c yorlix-apm-agent -n __yorlix_apm_agent_wants_option -a '--gateway --ou --cluster-name --kubeconfig --token --api-key-id --api-key-secret --version --help'
